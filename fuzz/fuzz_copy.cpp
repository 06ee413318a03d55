// libFuzzer target: arbitrary bytes through the numbered copy, in a build
// with tiny blocks, compared with the plain piece-by-piece reference. The
// first byte picks the display mode; the rest is the input file.
#define main rowquill_main
#include "../src/rowquill101.cpp"
#undef main

#include "../tests/reference.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void spill(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const std::string &work_dir() {
  static const std::string dir = [] {
    std::string pattern = "/tmp/rowquill-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

// Runs the copy with standard output sent to a file; returns the status.
int copy_capturing(const std::string &in, const std::string &out,
                   const std::string &console, int mode) {
  std::fflush(stdout);
  const int saved = dup(1);
  const int fd = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (saved < 0 || fd < 0) std::abort();
  dup2(fd, 1);
  close(fd);
  const int status = createfile(in.c_str(), out.c_str(), mode);
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  return status;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  const std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
  const std::string in = work_dir() + "/in", out = work_dir() + "/out",
                    console = work_dir() + "/console";
  spill(in, input);
  const int status = copy_capturing(in, out, console, mode);
  if (status != 0) std::abort();
  if (slurp(out) != rq::numbered(input)) std::abort();
  if (slurp(console) != rq::console_of(input, in, out, mode)) std::abort();
  return 0;
}
