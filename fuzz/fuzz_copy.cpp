// libFuzzer target: arbitrary bytes through the numbered copy, in a build
// with tiny blocks, compared with the plain piece-by-piece reference. The
// first byte picks the display mode; the rest is the input file. Built with
// ROWQUILL_CRLF_RECORDS, the records end their lines in CR LF, as the
// Windows program writes them: the reference's every line break.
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
  std::string numbered = rq::numbered(input);
  if constexpr (break_extra != 0) numbered = rq::with_crlf(numbered);
  if (slurp(out) != numbered) std::abort();
  if (slurp(console) != rq::console_of(input, in, out, mode)) std::abort();
  return 0;
}
