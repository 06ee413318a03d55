// libFuzzer target: arbitrary bytes through the numbered copy, in a build
// with tiny blocks, compared with the plain piece-by-piece reference. The
// first byte picks the display mode; the rest is the input file. Built with
// ROWQUILL_CRLF_RECORDS, the program reads the file as the Windows program
// does and its records end their lines in CR LF: the reference's copy of
// the input's text, each line break made CR LF.
#define main rowquill_main
#include "../src/rowquill101.cpp"
#undef main

#include "../tests/reference.hpp"
#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  using namespace fuzzing;
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  const std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
  const std::string in = work_dir() + "/in", out = work_dir() + "/out",
                    console = work_dir() + "/console";
  spill(in, input);
  const int status = copy_capturing(in, out, console, mode);
  if (status != 0) std::abort();
  if constexpr (!dos_text) {
    if (slurp(out) != rq::numbered(input)) std::abort();
    if (slurp(console) != rq::console_of(input, in, out, mode)) std::abort();
    return 0;
  }
  if (slurp(out) != rq::numbered_dos_text(input)) std::abort();
  // The console shows what was read, as it is.
  std::string read = input;
  if (!read.empty() && read.back() == '\x1a') read.pop_back();
  std::string shown = mode > 0 ? read : "";
  if (mode == 2) shown += "[EOF]\n\n";
  if (mode % 2 == 0)
    shown += rq::info_block(in, out, rq::pieces(rq::dos_text(input, EOF)));
  if (slurp(console) != shown) std::abort();
  return 0;
}
