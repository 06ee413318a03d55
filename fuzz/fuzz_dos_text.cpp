// libFuzzer target: the Windows reader of text files, which reads a file as
// stored and translates its line ends a block at a time, on Linux. The
// block sizes are the fuzzer's, so that a CR LF, a lone CR and a last
// Ctrl+Z fall on every side of a block's edge and of the scan's 64-byte
// chunks; each block must be what the byte-at-a-time translation makes of
// the same stored bytes, and the blocks read must add up to the whole file
// translated in one go by the plain rule: CR LF is LF, a lone CR stays,
// and a Ctrl+Z goes only when it is the file's last byte.
//
// The first byte says how many of the next bytes are block sizes (1 to 8
// of them, each 1 to 256, used in turn); the rest is the file.
#define main rowquill_main
#include "../src/rowquill101.cpp"
#undef main

#include "../tests/reference.hpp"
#include "harness.hpp"

#include <string_view>
#include <vector>

namespace {

std::string translated(std::string_view stored) {
  if (!stored.empty() && stored.back() == '\x1a') stored.remove_suffix(1);
  std::string text;
  for (std::size_t at = 0;;) {
    const std::size_t crlf = stored.find("\r\n", at);
    if (crlf == std::string_view::npos) {
      text += stored.substr(at);
      return text;
    }
    text += stored.substr(at, crlf - at);
    at = crlf + 1; // the LF stays
  }
}

[[noreturn]] void fail(const char *what, std::size_t block) {
  std::fprintf(stderr, "%s (block %zu)\n", what, block);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  using namespace fuzzing;
  if (size == 0) return 0;
  const std::size_t sizes = data[0] % 8 + 1u;
  if (size < 1 + sizes) return 0;
  const std::string stored(reinterpret_cast<const char *>(data) + 1 + sizes,
                           size - 1 - sizes);
  const std::string path = work_dir() + "/stored";
  spill(path, stored);
  std::FILE *in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) std::abort();

  // Read as the copy reads a file: until a short block at the end.
  std::string text;
  std::size_t block = 0;
  std::size_t stored_at = 0; // where the block starts in the stored file
  for (bool ended = false; !ended; ++block) {
    if (block > stored.size() + 1) fail("the reads never end", block);
    const std::size_t want = data[1 + block % sizes] + 1u;
    // Exactly the block's size, so that a byte written past it is caught.
    std::vector<char> buffer(want);
    const std::size_t got = read_dos_text(in, buffer.data(), want);
    if (got > want) fail("more than the block", block);
    // The same stored bytes, and the byte after them.
    const std::string_view raw = std::string_view(stored).substr(
        std::min(stored_at, stored.size()), want);
    stored_at += want;
    const int next = stored_at < stored.size()
                         ? static_cast<unsigned char>(stored[stored_at])
                         : EOF;
    if (std::string_view(buffer.data(), got) != rq::dos_text(raw, next))
      fail("the block differs from the byte loop's", block);
    text.append(buffer.data(), got);
    ended = got < want && (std::feof(in) != 0 || std::ferror(in) != 0);
  }
  if (std::ferror(in) != 0) fail("a read error", block);
  std::fclose(in);
  if (text != translated(stored)) fail("the text differs", block);
  return 0;
}
