// rowquill: writes a line-numbered copy of a text file ("%5d|" before every
// line) and can show the input on the console as it copies.

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#if defined(__SSE2__) && !defined(ROWQUILL_PORTABLE_SCAN)
#include <emmintrin.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <unistd.h>
#endif

// Most x86-64 machines have AVX2, BMI and POPCNT, which a build for the
// baseline may not use. GCC builds the hot loops twice and picks one as the
// program starts (an ELF ifunc, hence Linux only); that alone makes the copy
// of typical text a fifth faster. The tests build each version alone too.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) &&         \
    defined(__linux__) && !defined(ROWQUILL_PORTABLE_SCAN) &&                  \
    !defined(ROWQUILL_NO_CLONES)
#define ROWQUILL_HOT_LOOP                                                      \
  __attribute__((target_clones("default", "arch=x86-64-v3")))
#else
#define ROWQUILL_HOT_LOOP
#endif

namespace {

// What standard output has done so far. A reader that went away (a pager
// that quit, head that had enough) only ends the echo, as tee -p does; any
// other failure fails the run. Either way the console is not written again,
// so a dead console can neither stall nor stop the copy.
constexpr int console_open = 0;
constexpr int console_gone = 1;
constexpr int console_failed = 2;

void note_console_failure(int &console) {
  console = errno == EPIPE ? console_gone : console_failed;
}

void put(int &console, std::string_view bytes) {
  if (console != console_open || bytes.empty()) return;
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
    note_console_failure(console);
}

// Paths are only ever arguments to a fixed format, never a format.
template <typename... Args>
void say(int &console, const char *format, Args... args) {
  if (console != console_open) return;
  if (std::printf(format, args...) < 0) note_console_failure(console);
}

// 0 unless the console failed: its last bytes only leave at this flush.
int finish_console(int &console) {
  if (console == console_open && std::fflush(stdout) != 0)
    note_console_failure(console);
  return console == console_failed ? 1 : 0;
}

// What one 512-byte line read holds: 511 bytes and the terminating NUL.
constexpr std::size_t piece_max = 511;

// The one place that decides where records end, as a 512-byte line read
// cuts them: after a line break, and after every piece_max bytes of a longer
// line. `rest` bytes of one line are at hand; all of them can be cut when
// the line or the input has ended, otherwise only its full pieces, and the
// last short one waits for more input.
constexpr std::size_t cuttable(std::size_t rest, bool line_ended) {
  return line_ended ? rest : rest / piece_max * piece_max;
}

constexpr std::size_t next_piece(std::size_t cuttable_rest) {
  return std::min(cuttable_rest, piece_max);
}

// Used only on big-endian machines.
[[maybe_unused]] std::uint64_t byte_reversed(std::uint64_t v) {
  std::uint64_t r = 0;
  for (int i = 0; i < 8; ++i, v >>= 8) r = r << 8 | (v & 0xff);
  return r;
}

// Eight bytes as a number whose lowest byte is the first, on any machine.
std::uint64_t load_bytes(const char *from) {
  std::uint64_t v;
  std::memcpy(&v, from, 8);
  if constexpr (std::endian::native == std::endian::big) v = byte_reversed(v);
  return v;
}

void store_bytes(char *to, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = byte_reversed(v);
  std::memcpy(to, &v, 8);
}

constexpr std::uint64_t every_byte(unsigned char c) {
  return 0x0101010101010101u * c;
}

// std::popcount is a library call on the x86-64 baseline, which lacks the
// instruction; this is a dozen plain ones.
std::size_t bits_set(std::uint64_t v) {
  v -= (v >> 1) & every_byte(0x55);
  v = (v & every_byte(0x33)) + ((v >> 2) & every_byte(0x33));
  v = (v + (v >> 4)) & every_byte(0x0f);
  return static_cast<std::size_t>((v * every_byte(0x01)) >> 56);
}

// Line breaks are found 64 bytes at a time, as one bit each: with lines of
// a few dozen bytes a call to memchr per line costs more than the rest of
// the copy.
constexpr std::size_t scan_width = 64;

// Bit i is set when text[i] is a line break, for i below scan_width.
#if defined(__SSE2__) && !defined(ROWQUILL_PORTABLE_SCAN)
// x86-64 always has SSE2: sixteen bytes to one compare. The portable
// version below is built and tested as well.
std::uint64_t line_breaks(const char *text) {
  const __m128i line_break = _mm_set1_epi8('\n');
  std::uint64_t breaks = 0;
  for (std::size_t i = 0; i < scan_width; i += 16) {
    const __m128i bytes =
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
    const auto hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, line_break)));
    breaks |= std::uint64_t{hits} << i;
  }
  return breaks;
}
#else
std::uint64_t line_breaks(const char *text) {
  std::uint64_t breaks = 0;
  for (std::size_t w = 0; w < scan_width; w += 8) {
    const std::uint64_t bytes = load_bytes(text + w);
    // The high bit of each byte that is a line break, exactly: the masking
    // keeps any carry from spilling into the next byte.
    const std::uint64_t x = bytes ^ every_byte('\n');
    const std::uint64_t low7 = every_byte(0x7f);
    const std::uint64_t marks = ~(((x & low7) + low7) | x) & every_byte(0x80);
    // Gathers the eight high bits into one byte, first byte lowest.
    breaks |= ((marks >> 7) * 0x0102040810204080u) >> 56 << w;
  }
  return breaks;
}
#endif

// Writes `base` plus the offset just past every line break in
// text[0, size) to `ends` and returns how many there are. The bytes up to
// scan_width past `size` must be readable and hold no break; `ends` needs
// room for four more entries than there are bytes. Four entries are
// written for every 64 bytes whatever they hold, so that typical text takes
// no branch that depends on where its lines end.
ROWQUILL_HOT_LOOP
std::size_t find_line_ends(const char *text, std::size_t size,
                           std::uint32_t base, std::uint32_t *ends) {
  std::size_t count = 0;
  for (std::size_t chunk = 0; chunk < size; chunk += scan_width) {
    std::uint64_t breaks = line_breaks(text + chunk);
    if (breaks == 0) continue; // inside a long line
    const std::uint32_t first = base + static_cast<std::uint32_t>(chunk) + 1;
    auto next_end = [&] {
      const auto end =
          first + static_cast<std::uint32_t>(std::countr_zero(breaks));
      breaks &= breaks - 1;
      return end;
    };
    const std::size_t found = bits_set(breaks);
    for (std::size_t i = 0; i < 4; ++i) ends[count + i] = next_end();
    for (std::size_t i = 4; i < found; ++i) ends[count + i] = next_end();
    count += found;
  }
  return count;
}

// The line number lives as right-aligned decimal digits, counted up in
// place: formatting each number anew would cost more than copying a short
// line. Twenty digits hold any 64-bit count. The last eight digits are kept
// in a register (`low`) and reach memory only when a carry leaves them:
// writing a digit to memory and reading it back as part of a wider word
// stalls the processor on every record.
constexpr std::size_t number_digits = 20;
constexpr std::size_t number_min_width = 5;
constexpr std::size_t low_digits = 8;
constexpr std::size_t low_at = number_digits - low_digits;

// A carry out of the last eight places, once in 10^8 records, is made in
// memory; returns the new width.
std::size_t carry_up(char *number, std::size_t width) {
  std::size_t at = number_digits - 1;
  while (number[at] == '9' && at > 0) number[at--] = '0';
  if (number[at] != ' ') {
    ++number[at];
    return width;
  }
  number[at] = '1';
  return std::max(width, number_digits - at);
}

inline void count_up(char *number, std::size_t &width, std::uint64_t &low) {
  constexpr unsigned last_shift = 8 * (low_digits - 1);
  if ((low >> last_shift) != '9') {
    low += std::uint64_t{1} << last_shift;
    return;
  }
  const auto nines =
      static_cast<std::size_t>(std::countl_zero(low ^ every_byte('9'))) / 8;
  if (nines == low_digits) {
    store_bytes(number + low_at, low);
    width = carry_up(number, width);
    low = load_bytes(number + low_at);
    return;
  }
  // The trailing nines become zeros, and the place before them counts up,
  // from a blank to 1 when the number grows a digit.
  const std::uint64_t nine_places = ~std::uint64_t{0} << (64 - 8 * nines);
  low = (low & ~nine_places) | (every_byte('0') & nine_places);
  const auto shift = static_cast<unsigned>(8 * (low_digits - 1 - nines));
  if (((low >> shift) & 0xff) == ' ') {
    low += std::uint64_t{'1' - ' '} << shift;
    width = std::max(width, nines + 1);
  } else {
    low += std::uint64_t{1} << shift;
  }
}

// Room past the digits for the 16-byte copy of the high ones.
constexpr std::size_t number_text_size = number_digits + 16;

void start_count(char *number) {
  std::memset(number, ' ', number_digits);
  number[number_digits - 1] = '0';
  number[number_digits] = '\0';
}

// The count as text, for the information block.
const char *count_text(const char *number) {
  while (*number == ' ') ++number;
  return number;
}

// Copies of a fixed size compile to a few moves, where a copy of any size
// is a library call or a slow string instruction; the buffers keep `slack`
// bytes spare for the overrun, which the next record overwrites. How many
// moves a piece takes must not vary from line to line, or the processor
// mispredicts every other line: a block of short lines copies 16 bytes at a
// time, any other block 128.
constexpr std::size_t slack = 128;
constexpr std::size_t short_copy = 16;

template <std::size_t step>
inline void copy_piece(char *to, const char *piece, std::size_t size) {
  for (std::size_t done = 0; done < size; done += step)
    std::memcpy(to + done, piece + done, step);
}

template <std::size_t copy_step>
inline char *put_record(char *to, const char *number, std::size_t width,
                        std::uint64_t low, const char *piece,
                        std::size_t size) {
  if (width <= low_digits) {
    store_bytes(to, low >> (8 * (low_digits - width)));
  } else {
    // The high digits change only on a carry; their stale low part in
    // memory is overwritten at once.
    std::memcpy(to, number + number_digits - width, 16);
    store_bytes(to + width - low_digits, low);
  }
  to[width] = '|';
  to += width + 1;
  copy_piece<copy_step>(to, piece, size);
  return to + size;
}

// Large blocks keep the system calls few; the sizes are fixed, so memory
// does not grow with the file or its lines. The fuzzer builds with tiny
// ones, so that small inputs reach every block edge.
#ifndef ROWQUILL_READ_BLOCK
#define ROWQUILL_READ_BLOCK (1 << 16)
#endif
#ifndef ROWQUILL_WRITE_BLOCK
#define ROWQUILL_WRITE_BLOCK (1 << 18)
#endif
constexpr std::size_t read_block = ROWQUILL_READ_BLOCK;
constexpr std::size_t write_block = ROWQUILL_WRITE_BLOCK;
constexpr std::size_t record_room = number_digits + 1 + piece_max + slack;

bool drain(std::FILE *out, const char *from, const char *to) {
  const auto size = static_cast<std::size_t>(to - from);
  return std::fwrite(from, 1, size, out) == size;
}

// Opening the output empties it: an output that is the input itself, under
// another spelling or through a hard or symbolic link, would destroy it.
// Only a regular file can be lost that way; /dev/null twice is harmless.
bool same_file(const char *in_path, const char *out_path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(in_path, ignored) &&
         std::filesystem::equivalent(in_path, out_path, ignored);
}

using File = std::unique_ptr<std::FILE, int (*)(std::FILE *)>;

File open_file(const char *path, const char *mode) {
  return {std::fopen(path, mode), &std::fclose};
}

// A run that meets a closed standard output would hand its descriptor to
// the next file it opens, and messages meant for the console would land in
// that file (in the numbered output, when standard input is closed too).
// Each closed slot gets a read-only /dev/null, so writes to it still fail.
void hold_standard_descriptors() {
#if defined(__unix__) || defined(__APPLE__)
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
      static_cast<void>(open("/dev/null", O_RDONLY));
#endif
}

// Reports a file that cannot be used, before the copy begins.
int refuse(const char *format, const char *path) {
  int console = console_open;
  say(console, format, path);
  finish_console(console);
  return 1;
}

// -1 for an option that is not one: the caller then prints nothing.
int display_mode(const char *opt) {
  if (opt[0] != '-' && opt[0] != '/') return -1;
  switch (opt[1]) {
  case 'a': return 2;
  case 'f': return 1;
  case 'd': return 0;
  default: return -1;
  }
}

// Numbers the pieces of `block` up to each offset in ends[0..last_end].
// Returns where the rest that is not cut yet begins, or nullptr
// when the records could not be written out. The state is copied into
// locals: stores through char pointers could otherwise alias it and force
// it through memory on every record.
template <std::size_t copy_step>
ROWQUILL_HOT_LOOP const char *
number_block(const char *block, const std::uint32_t *ends, std::size_t last_end,
             char *&records_end, char *first, char *last, std::FILE *out,
             char *number, std::size_t &width_io, std::uint64_t &low_io) {
  const char *at = block;
  char *to = records_end;
  std::size_t width = width_io;
  std::uint64_t low = low_io;
  bool written = true;
  for (const std::uint32_t *e = ends, *e_last = ends + last_end;
       e <= e_last && written; ++e) {
    const char *const end = block + *e;
    while (at < end) {
      const std::size_t size = next_piece(static_cast<std::size_t>(end - at));
      if (to > last) {
        written = drain(out, first, to);
        if (!written) break;
        to = first;
      }
      count_up(number, width, low);
      to = put_record<copy_step>(to, number, width, low, at, size);
      at += size;
    }
  }
  records_end = to;
  width_io = width;
  low_io = low;
  return written ? at : nullptr;
}

// Numbers every piece of `in` into `out`, echoing the input when asked,
// counting on from the fresh count in `number` and leaving the total there.
// False when the output failed.
bool number_lines(std::FILE *in, std::FILE *out, bool echo, int &console,
                  char *number) {
  // A line that has not ended when a block does is carried to the front of
  // the buffer and completed by the next read.
  std::vector<char> input(piece_max + read_block + slack);
  std::vector<std::uint32_t> ends(input.size() + 4);
  std::vector<char> records(write_block);
  std::uint64_t low = load_bytes(number + low_at);
  std::size_t width = number_min_width;
  char *const first = records.data();
  char *const last = first + write_block - record_room; // room for one more
  char *to = first;
  bool written = true;

  std::size_t carried = 0;
  for (bool ended = false; !ended;) {
    const std::size_t got =
        std::fread(input.data() + carried, 1, read_block, in);
    // A short read means the end of the input or a read error; a library
    // that returned one early, in text mode, say, would only cost a loop.
    ended = got < read_block && (std::feof(in) != 0 || std::ferror(in) != 0);
    if (echo) put(console, {input.data() + carried, got});
    const std::size_t available = carried + got;
    // The scan runs past `available`: no stale byte there may look like a
    // break. The carried bytes hold none.
    std::memset(input.data() + available, 0, scan_width);
    const std::size_t breaks =
        find_line_ends(input.data() + carried, got,
                       static_cast<std::uint32_t>(carried), ends.data());
    // After the lines that end here, as much of the next as can be cut.
    const std::size_t tail = breaks > 0 ? ends[breaks - 1] : 0;
    ends[breaks] =
        static_cast<std::uint32_t>(tail + cuttable(available - tail, ended));
    const char *at =
        got < short_copy * (breaks + 1)
            ? number_block<short_copy>(input.data(), ends.data(), breaks, to,
                                       first, last, out, number, width, low)
            : number_block<slack>(input.data(), ends.data(), breaks, to, first,
                                  last, out, number, width, low);
    if (at == nullptr) {
      written = false;
      break;
    }
    carried = static_cast<std::size_t>(input.data() + available - at);
    std::memmove(input.data(), at, carried);
  }
  store_bytes(number + low_at, low);
  return written && drain(out, first, to);
}

} // namespace

void c_err() {
  int console = console_open;
  put(console, "Error! Strange Command!\n");
}

int shwhelp() {
  int console = console_open;
  put(console,
      "rowquill [A] [B] [opt] [char]\n\n"
      "A : input file\n    /h or /? show help\n    /v show version\n\n"
      "B : Output file (an abbreviation is possible)\n\n"
      "opt : -a The contents of the input file and the information on \n"
      "         an input file are displayed.\n"
      "      -d Only the information on an input file is displayed.\n"
      "      -f Only the contents of the input file are displayed.\n"
      "      (an abbreviation is possible)\n\n"
      "char : Pause line specification (an abbreviation is possible)\n"
      "       Only half width of one character (it cannot be used yet!)");
  return finish_console(console);
}

int shwver() {
  int console = console_open;
  put(console,
      "rowquill ver1.01\n"
      // Shift_JIS (code page 932), written unchanged whatever the console's
      // encoding: "bear with any bugs left; report them and surely...".
      "\x83\x6f\x83\x4f\x82\xa0\x82\xc1\x82\xc4\x82\xe0\x82\xa0\x82\xab"
      "\x82\xe7\x82\xdf\x82\xc4\x82\xad\x82\xbe\x82\xb3\x82\xa2\x81\x42"
      "\x95\xf1\x8d\x90\x82\xb5\x82\xc4\x82\xa2\x82\xbd\x82\xbe\x82\xaf"
      "\x82\xea\x82\xce\x82\xab\x82\xc1\x82\xc6\x81\x45\x81\x45\x81\x45\n"
      "Copyright (C) 2026 the rowquill developers; free to use, copy and "
      "change, with no warranty.\n");
  return finish_console(console);
}

int createfile(const char *in_path, const char *out_path, int mode) {
  File in = open_file(in_path, "r");
  // Linux opens a directory for reading and fails only at the first read.
  std::error_code ignored;
  if (!in || std::filesystem::is_directory(in_path, ignored))
    return refuse("Error! No %s.\n", in_path);
  if (same_file(in_path, out_path))
    return refuse("Error! Same file %s.\n", out_path);
  File out = open_file(out_path, "w");
  if (!out) return refuse("Error! Fall create %s.\n", out_path);
  // Records leave in whole blocks, written by length: the file's own buffer
  // would only copy them once more.
  std::setvbuf(out.get(), nullptr, _IONBF, 0);

  int console = console_open;
  char number[number_text_size];
  start_count(number);
  bool write_failed =
      !number_lines(in.get(), out.get(), mode > 0, console, number);
  const bool read_failed = std::ferror(in.get()) != 0;
  in.reset();
  // A full disk often shows only when the file is closed.
  if (std::fclose(out.release()) != 0) write_failed = true;

  if (mode == 2) put(console, "[EOF]\n\n");
  if ((mode & 1) == 0)
    say(console, "Input-file : %s\nOutput-file : %s\nLine(s) : %s\n", in_path,
        out_path, count_text(number));
  if (read_failed) say(console, "Error! Read %s.\n", in_path);
  if (write_failed) say(console, "Error! Write %s.\n", out_path);
  const int console_status = finish_console(console);
  return read_failed || write_failed || console_status != 0 ? 1 : 0;
}

int main(int argc, char *argv[]) {
  hold_standard_descriptors();
#ifdef SIGPIPE
  // A closed reader must end only the echo, never the copy, whatever
  // disposition the process inherited.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  const int n = argc - 1;
  if (n < 1 || n > 4) {
    c_err();
    return 1;
  }
  const char *a = argv[1];
  if (n == 1) {
    if (a[0] == '/' && (a[1] == 'h' || a[1] == '?')) return shwhelp();
    if (a[0] == '/' && a[1] == 'v') return shwver();
    c_err();
    return 1;
  }
  // A fourth argument is accepted and has no effect.
  const int mode = n >= 3 ? display_mode(argv[3]) : 0;
  if (mode < 0) return 1;
  return createfile(a, argv[2], mode) != 0 ? 1 : 0;
}
