// libFuzzer target: Windows text files, read as stored and numbered with
// their CR LF kept in place, as the Windows program copies them, in a
// build for Linux with tiny blocks. The reference reads the file as the
// Windows C library's text mode does (CR LF to LF, a lone CR kept, a last
// Ctrl+Z dropped), numbers it and writes each line break CR LF. The
// Windows console's echo is checked too, fed in pieces of the fuzzer's
// sizes.
//
// The first byte picks the display mode and how many of the next bytes
// are piece sizes (1 to 8 of them, each 1 to 256, used in turn for the
// echo's pieces); the rest is the file, in which a byte 0x01 stands for
// 255 bytes 'w', so that short inputs reach the 511-byte cut.
#define main rowquill_main
#include "../src/rowquill101.cpp"
#undef main

#include "../tests/reference.hpp"
#include "harness.hpp"

#include <string_view>
#include <vector>

static_assert(dos_text, "built with ROWQUILL_CRLF_RECORDS");

namespace {

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  using namespace fuzzing;
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  const std::size_t sizes = data[0] / 3 % 8 + 1u;
  if (size < 1 + sizes) return 0;
  auto size_at = [&](std::size_t i) -> std::size_t {
    return data[1 + i % sizes] + 1u;
  };
  std::string stored;
  for (std::size_t i = 1 + sizes; i < size; ++i)
    stored += data[i] == 1 ? std::string(255, 'w')
                           : std::string(1, static_cast<char>(data[i]));

  const std::string text = rq::dos_text(stored, EOF);

  const std::string in = work_dir() + "/in", out = work_dir() + "/out",
                    console = work_dir() + "/console";
  spill(in, stored);
  if (copy_capturing(in, out, console, mode) != 0) fail("the copy failed");
  if (slurp(out) != rq::with_crlf(rq::numbered(text)))
    fail("the numbered file differs");
  std::string read = stored;
  if (!read.empty() && read.back() == '\x1a') read.pop_back();
  std::string shown = mode > 0 ? read : "";
  if (mode == 2) shown += "[EOF]\n\n";
  if (mode % 2 == 0) shown += rq::info_block(in, out, rq::pieces(text));
  if (slurp(console) != shown) fail("the console differs");

  // The Windows console's echo of what was read, in pieces.
  std::string echo;
  char before = '\0';
  for (std::size_t at = 0, piece = 0; at < read.size(); ++piece) {
    const std::size_t want = std::min(size_at(piece), read.size() - at);
    std::string translated(2 * want + 16, '\0');
    translated.resize(
        with_crlf(read.data() + at, want, before, translated.data()));
    echo += translated;
    before = read[at + want - 1];
    at += want;
  }
  if (echo != rq::with_crlf(rq::dos_text(read, '\0'))) fail("the echo differs");
  return 0;
}
