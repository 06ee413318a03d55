// What the fuzz targets share: files in a private directory, and a copy
// run with its console captured. Included after the program's source.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace fuzzing {

inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void spill(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline const std::string &work_dir() {
  static const std::string dir = [] {
    std::string pattern = "/tmp/rowquill-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

// Runs the copy with standard output sent to a file; returns the status.
inline int copy_capturing(const std::string &in, const std::string &out,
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

} // namespace fuzzing
