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

// Moves the `size` bytes at text + from down to text + to, within a block
// of `total` bytes. Once 16 bytes or more lie between the two places, and
// 16 more are readable, a copy of 16 bytes at a time may run past the end:
// it writes only bytes that were moved already, and reads none that it has
// written. Closer than that, the library's exact move. (Its call costs more
// than a short line's copy; a block of CR LF lines is that close only for
// its first 15 lines.)
inline void move_down(char *text, std::size_t to, std::size_t from,
                      std::size_t size, std::size_t total) {
  if (from - to < 16 || from + size + 16 > total)
    std::memmove(text + to, text + from, size);
  else
    copy_by_16(text + to, text + from, size);
}

// The way the Windows program once read its files, kept as the fuzzers'
// reference: a block of a file folded as the Windows C library's text mode
// reads it: CR LF is one line break, a lone CR is kept. That text mode also
// takes any Ctrl+Z as the end of the file and silently drops the rest; here
// a Ctrl+Z is an ordinary byte, unless it is the file's very last: the end
// mark that DOS-era tools appended. `next` is the byte after
// text[0, size), EOF at the file's end; it matters only when the last byte
// is a CR or a Ctrl+Z. Returns the new size.
//
// The CRs that go are found a chunk at a time, as the line breaks are, and
// the bytes between two of them move down in one copy: a file without CR
// LF is only scanned, and a file of CR LF lines costs a copy per line.
inline std::size_t from_dos_text(char *text, std::size_t size, int next) {
  std::size_t kept = 0; // the translated bytes, at the front
  std::size_t from = 0; // the first byte that is neither kept nor dropped yet
  for (std::size_t chunk = 0; chunk < size; chunk += scan_width) {
    const std::size_t left = size - chunk;
    std::uint64_t returns = 0;
    std::uint64_t breaks_after = 0; // bit i: the byte after text[chunk + i]
    if (left > scan_width) {
      returns = bytes_equal_to<'\r'>(text + chunk);
      if (returns == 0) continue;
      breaks_after = bytes_equal_to<'\n'>(text + chunk) >> 1 |
                     std::uint64_t{text[chunk + scan_width] == '\n'} << 63;
    } else {
      // The last chunk, and `next` after it, in a copy that the scan may
      // read to its end.
      char last[scan_width + 1] = {};
      std::memcpy(last, text + chunk, left);
      last[left] = next == '\n' ? '\n' : '\0';
      returns = bytes_equal_to<'\r'>(last);
      breaks_after = bytes_equal_to<'\n'>(last + 1);
    }
    for (std::uint64_t dropped = returns & breaks_after; dropped != 0;
         dropped &= dropped - 1) {
      const std::size_t at =
          chunk + static_cast<std::size_t>(lowest_bit(dropped));
      if (kept != from) move_down(text, kept, from, at - from, size);
      kept += at - from;
      from = at + 1;
    }
  }
  if (kept != from) move_down(text, kept, from, size - from, size);
  kept += size - from;
  if (next == EOF && kept > 0 && text[kept - 1] == '\x1a') --kept;
  return kept;
}

} // namespace fuzzing
