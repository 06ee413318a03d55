// The floor of a one-thread stdio copy that numbers lines: it reads the
// input in blocks and writes a given number of bytes in whole blocks, and
// does nothing per line. No numbering program built the same way can be
// faster, so bench.py times it beside rowquill.
//
// usage: rowquill_floor [-r READ_BYTES] [-w WRITE_BYTES] IN OUT BYTES
//
// BYTES is the size of the numbered file (bench.py takes it from rowquill's
// own output). The output grows with the input, in the ratio BYTES to the
// input's size, so that reads and writes alternate as they do in rowquill
// and memory stays at the two blocks. Of the work any numbering copy must
// do, it does only the least: each input byte is copied once from the read
// block into the write block, and the bytes that the numbers take are set
// with memset, the cheapest way to produce bytes that are not the input's,
// after the copy of each read block's bytes.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE *)>;

// GCC 10's library and libc++ 14 lack std::make_unique_for_overwrite: a
// plain new[] leaves the block unfilled the same way.
#if defined(__cpp_lib_smart_ptr_for_overwrite)
using std::make_unique_for_overwrite;
#else
template <typename T>
std::unique_ptr<T> make_unique_for_overwrite(std::size_t size) {
  return std::unique_ptr<T>(new std::remove_extent_t<T>[size]);
}
#endif

int fail(const char *what, const char *path) {
  std::fprintf(stderr, "rowquill_floor: %s %s: %s\n", what, path,
               std::strerror(errno));
  return 1;
}

bool parse_size(const char *text, std::uint64_t &size) {
  char *end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-')
    return false;
  size = value;
  return true;
}

int usage() {
  std::fputs("usage: rowquill_floor [-r READ_BYTES] [-w WRITE_BYTES] IN OUT "
             "BYTES\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char *argv[]) {
  std::uint64_t read_block = 1 << 16;
  std::uint64_t write_block = 1 << 18;
  int arg = 1;
  for (; arg + 1 < argc && argv[arg][0] == '-'; arg += 2) {
    std::uint64_t *which = nullptr;
    if (std::strcmp(argv[arg], "-r") == 0) which = &read_block;
    if (std::strcmp(argv[arg], "-w") == 0) which = &write_block;
    if (which == nullptr || !parse_size(argv[arg + 1], *which) || *which == 0)
      return usage();
  }
  std::uint64_t total = 0;
  if (argc - arg != 3 || !parse_size(argv[arg + 2], total)) return usage();
  const char *in_path = argv[arg];
  const char *out_path = argv[arg + 1];

  File in{std::fopen(in_path, "rb"), &std::fclose};
  if (!in) return fail("cannot open", in_path);
  // The output's pace needs the input's size; an input of unknown size
  // (a pipe) gets all of its output at the end.
  struct stat info {};
  std::uint64_t in_size = 0;
  if (fstat(fileno(in.get()), &info) == 0 && S_ISREG(info.st_mode))
    in_size = static_cast<std::uint64_t>(info.st_size);
  File out{std::fopen(out_path, "wb"), &std::fclose};
  if (!out) return fail("cannot create", out_path);
  // Whole blocks written by length, as rowquill writes them.
  if (std::setvbuf(out.get(), nullptr, _IONBF, 0) != 0)
    return fail("cannot unbuffer", out_path);

  // Neither block is filled before it is used, so that a small file costs
  // only the pages it takes.
  const auto from = make_unique_for_overwrite<char[]>(read_block);
  const auto to = make_unique_for_overwrite<char[]>(write_block);
  std::size_t filled = 0;     // bytes waiting in `to`
  std::uint64_t numbers = 0;  // number bytes handed to `to` so far
  std::uint64_t read = 0;
  bool ok = true;

  // Moves `size` bytes into the write block, from `source` or, without
  // one, as number bytes; writes every block that fills.
  auto put = [&](const char *source, std::uint64_t size) {
    while (ok && size > 0) {
      const std::size_t step = static_cast<std::size_t>(
          std::min<std::uint64_t>(size, write_block - filled));
      if (source != nullptr) {
        std::memcpy(to.get() + filled, source, step);
        source += step;
      } else {
        std::memset(to.get() + filled, ' ', step);
      }
      filled += step;
      size -= step;
      if (filled == write_block) {
        ok = std::fwrite(to.get(), 1, filled, out.get()) == filled;
        filled = 0;
      }
    }
  };
  // The number bytes due once `read` input bytes are out, `due` bytes in
  // all.
  auto number_up_to = [&](std::uint64_t due) {
    if (due > read + numbers) {
      put(nullptr, due - read - numbers);
      numbers = due - read;
    }
  };

  while (ok) {
    const std::size_t n = std::fread(from.get(), 1, read_block, in.get());
    if (n == 0) break;
    read += n;
    if (read > total) {
      std::fputs("rowquill_floor: BYTES is smaller than the input\n", stderr);
      return 2;
    }
    put(from.get(), n);
    if (in_size > 0) {
      // The last read may find the file grown; never pass the total early.
      const double share = static_cast<double>(std::min(read, in_size)) /
                           static_cast<double>(in_size);
      number_up_to(std::min(total, static_cast<std::uint64_t>(
                                       share * static_cast<double>(total))));
    }
  }
  if (std::ferror(in.get()) != 0) return fail("cannot read", in_path);
  number_up_to(total);
  if (ok && filled > 0)
    ok = std::fwrite(to.get(), 1, filled, out.get()) == filled;
  if (!ok) return fail("cannot write", out_path);
  if (std::fclose(out.release()) != 0) return fail("cannot close", out_path);
  return 0;
}
