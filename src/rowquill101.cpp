// rowquill: writes a line-numbered copy of a text file ("%5d|" before every
// line) and can show the input on the console as it copies.
//
// The file, top to bottom: the CPU versions the build makes; the platform
// seam, every function each platform provides; the stop note; the console;
// the piece rule; the line-end scan; the line number; the record; the
// records' buffer and its block writes; the record loops; what both
// platforms use; the Windows section and the POSIX section, which define
// the seam; opening the output; the copy (number_lines); screens and main.
//
// One block's walk through number_lines, in the version of the hot loops
// that this CPU runs (runs_avx2 asks it as the copy starts): read
// (read_file_block, or read_live for a pipe, a terminal or a device) ->
// echo it (print) -> scan it for line ends (find_line_ends) -> number its
// pieces into records (number_block; number_dense, for short lines, scans
// as it numbers) -> write each block the records fill (drain_block) ->
// stop check: a stop noted ends the run there, at a whole record; a live
// input's records all leave before it waits again.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#if defined(__SSE2__) && !defined(ROWQUILL_PORTABLE_SCAN)
#include <emmintrin.h>
#endif
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX // std::min and std::max, not the macros
#endif
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <climits>
#include <ctime>
#include <unistd.h>
#endif

// Most x86 machines have AVX2, BMI and POPCNT, which a build for the
// baseline may not use. The copy's hot loops (the line-end scan and the
// record loops) are then built twice, for the baseline and for AVX2, and
// the program asks the CPU which to run as it starts (see runs_avx2): on
// Linux and Windows alike, with any C library. A build for a CPU that has
// AVX2 already (the builder's -march) needs no second version: it scans
// with AVX2 alone. ROWQUILL_ONE_VERSION builds the one version that the
// builder's flags give; the tests build it to run the baseline loops on a
// CPU that would pick the others.
#if defined(__AVX2__) && !defined(ROWQUILL_PORTABLE_SCAN)
#define ROWQUILL_AVX2_SCAN 1
#define ROWQUILL_AVX2_TARGET
#include <immintrin.h>
#elif defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) &&       \
    defined(__SSE2__) && !defined(ROWQUILL_PORTABLE_SCAN) &&                   \
    !defined(ROWQUILL_ONE_VERSION) && __has_include(<cpuid.h>)
#define ROWQUILL_AVX2_VERSION 1
// The instructions the AVX2 version may use, added to the builder's own:
// whatever their -march, each function the version inlines is built for
// no more than it. Windows keeps stacks aligned to 16 bytes at most, which
// GCC's 32-byte spills with aligned moves would fault on: the Windows
// toolchain files make the assembler write every vector move as an
// unaligned one.
#define ROWQUILL_AVX2_TARGET [[gnu::target("avx2,bmi,bmi2,popcnt")]]
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

// The platform seam: every function that the platforms provide, declared
// here once with what it does. The Windows section and the POSIX (Linux)
// section further down each define exactly these, with helpers of their
// own; the rest of the program calls them and names no platform.

// The command line as the system holds it: on Windows in UTF-16 (wmain). A
// narrow main gets it converted to the ANSI code page with "best fit": a
// character the code page lacks becomes a look-alike or a ?, so that resume.txt
// would be emptied for résumé.txt, and ..\report.txt for
// ..¥report.txt. Files are opened by their wide names, exactly as named.
#if defined(_WIN32)
using arg_char = wchar_t;
#else
using arg_char = char;
#endif

// The bytes a record adds to its piece's line break. Windows text files end
// their lines in CR LF: each record writes its own, so that the file is
// written in binary and leaves in whole blocks, as on Linux (the C
// library's text mode would translate it through a small buffer of its own,
// 2 KiB a write). The input's own CR LF stays where it is: a line that ends
// in CR LF is one line break, as the C library's text mode reads it, and
// its record keeps it and adds nothing (see put_record), so that no line is
// moved over its CR before it is numbered. A Linux build can make the same
// records, for the tests.
#if defined(_WIN32) || defined(ROWQUILL_CRLF_RECORDS)
constexpr std::size_t break_extra = 1;
#else
constexpr std::size_t break_extra = 0;
#endif
// Whether the input is text as Windows stores it: CR LF one line break.
constexpr bool dos_text = break_extra != 0;

// A file of bytes, and what its identity is where it has one: whatever the
// name it was opened by, the same file gives the same identity.
constexpr int kind_unknown = 0; // the system could not tell
constexpr int kind_file = 1;    // a regular file
constexpr int kind_folder = 2;
constexpr int kind_stream = 3; // a pipe, terminal, device or socket

struct FileId {
  int kind;
  std::uint64_t volume;
  std::uint64_t index;
};

// A stream that is closed as its owner goes, on every path.
using File = std::unique_ptr<std::FILE, int (*)(std::FILE *)>;

// What a platform's stop keeps beside the note (see Stop). On Windows, the
// main thread, which the console routine frees from a call that blocks,
// and what that thread is doing (see count_call); on Linux, what the one
// wait that lets the stop in needs (see wait_for): the signal mask to wait
// with, and how the console is written without blocking.
#if defined(_WIN32)
struct StopPlatform {
  HANDLE main_thread;
  std::atomic<int> calls;
};
#else
struct StopPlatform {
  sigset_t waiting;
  int console_way; // see own_console
  int console;     // the descriptor it is written through
};
#endif

using Clock = std::chrono::steady_clock;

// Start-up and the end of the run.

// At the start: no closed standard descriptor, no signal ending a write.
void set_up_process();
// Once both files are open: a stop is only noted, and ends any wait.
void catch_stop_signals();
// Once the run has written its last byte: what catch_stop_signals took is
// given back (a stop that comes later is still only noted).
void release_stop_signals();
// Ends the process as `signal` ends one that does not catch it.
void end_by_signal(int signal);

// Files.

// The input opened for reading, by its name exactly as given; null if not.
std::FILE *open_input(const arg_char *path);
// A name as the console shows it.
std::string console_name(const arg_char *path);
// The descriptor of an open stream.
int descriptor(std::FILE *file);
// What the file open on `fd` is, and which one.
FileId identify(int fd);
// The output opened for writing, created if need be, not emptied; -1 if not.
int open_unemptied(const arg_char *path);
// Claims the output open on `fd` for this run: false when another run
// writes it. What the claim takes beside the descriptor, `claim` holds
// until it is closed.
bool lock_output(int fd, File &claim);
// Whether another run writes the file open on `fd`.
bool written_by_another_run(int fd);
// Empties the file, unless it is empty already; false on failure.
bool empty_file(int fd);
// A stream that writes `fd` as it stands (binary); null if not.
std::FILE *write_stream(int fd);
// From now on `fd`, a stream that can stall (a pipe, a terminal) opened by
// the program itself, is read and written only as far as it goes at once.
void never_block(int fd);
// Closes a descriptor that no stream owns.
void close_descriptor(int fd);
// A stream on a duplicate of standard output; null if not.
std::FILE *console_stream();

// Reading.

// What has arrived on a live input: 0 at its end, -1 on an error or a stop.
std::ptrdiff_t read_live(std::FILE *in, char *to, std::size_t size,
                         int &pending);
// Whether a live input's next read would return at once.
bool more_at_hand(std::FILE *in);
// Before the first read: the input is read as stored.
void read_as_stored(std::FILE *in);
// Up to `size` bytes of a file; fewer only at its end or an error.
std::size_t read_file_block(std::FILE *in, char *to, std::size_t size);

// Writing.

// Some bytes to standard output, after `before`: how many went, or -1.
std::ptrdiff_t write_console(const char *from, std::size_t size, char before);
// The bytes to the output file: how many went out before a failure, or
// before the output took no more by `until` or a stop came.
std::size_t write_file(std::FILE *file, const char *from, std::size_t size,
                       Clock::time_point until);
// Takes the last `bytes` written off a regular file; false for any other.
bool cut_file(std::FILE *file, std::size_t bytes);
// Whether the write that just fell short was interrupted, and may go on.
bool write_interrupted();
// Whether the write that just failed met a reader that has gone away.
bool reader_gone();

// The stop signals (Ctrl+C, SIGTERM, SIGHUP, SIGALRM) that have come, as
// their handler notes them: nothing else happens inside it. The copy looks
// at the note between blocks, writes out every whole record of what it has
// read and then ends by the first signal, as an interrupted filter does; a
// live input's wait ends at the signal. A signal handler reaches nothing
// but a global, so this is the program's one global variable, of lock-free
// atomics, which a handler may use, and which the Windows console routine
// shares from a thread of its own. `platform` is what each platform's stop
// needs beside the note (see StopPlatform), set before any stop can come.
struct Stop {
  std::atomic<int> first;   // the first stop signal; 0 until one comes
  std::atomic<bool> again;  // another has come since
  StopPlatform platform;
};
Stop stop_note{};
static_assert(std::atomic<int>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

void note_stop(int signal) {
  int none = 0;
  if (!stop_note.first.compare_exchange_strong(none, signal))
    stop_note.again.store(true);
}

int noted_signal() { return stop_note.first.load(); }

// A second stop: a write that cannot finish may be given up.
bool stop_repeated() { return stop_note.again.load(); }

// What standard output has done so far. A reader that went away (a pager
// that quit, head that had enough) only ends the echo, as tee -p does; any
// other failure fails the run. Either way the console is not written again,
// so a dead console can neither stall nor stop the copy.
constexpr int console_open = 0;
constexpr int console_gone = 1;
constexpr int console_failed = 2;

// The console is written by length and straight to its descriptor: the C
// library's stream would write the rest of a write that a stop cut short
// again, and block again on a console that has stalled (a pager that
// stopped reading), so that the stop would never be seen. A stop that
// interrupts a console write ends the echo instead; the file is still
// written to the end of its block. `before` is the byte shown before
// `bytes`, if any (see write_console).
void print(int &console, std::string_view bytes, char before = '\0') {
  while (console == console_open && !bytes.empty()) {
    const std::ptrdiff_t went =
        write_console(bytes.data(), bytes.size(), before);
    if (went > 0) {
      before = bytes[static_cast<std::size_t>(went) - 1];
      bytes.remove_prefix(static_cast<std::size_t>(went));
      if (!bytes.empty() && noted_signal() != 0) console = console_gone;
    } else if (went < 0 && write_interrupted()) {
      if (noted_signal() != 0) console = console_gone;
    } else {
      console = went < 0 && reader_gone() ? console_gone : console_failed;
    }
  }
}

// Paths are only ever arguments to a fixed format, never a format.
template <typename... Args>
void say(int &console, const char *format, Args... args) {
  const int size = std::snprintf(nullptr, 0, format, args...);
  if (size < 0) {
    console = console_failed;
    return;
  }
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, args...);
  text.pop_back();
  print(console, text);
}

// Nothing waits in a buffer (see print): there is nothing to flush.
int finish_console(int console) { return console == console_failed ? 1 : 0; }

// What one 512-byte line read holds: 511 bytes and the terminating NUL.
constexpr std::size_t piece_max = 511;

// The one place that decides where records end, as a 512-byte line read
// cuts them: after a line break, and after every piece_max bytes of a longer
// line. In Windows text the read counts a CR LF as one byte, the line
// break, so that a piece of piece_max bytes may end in a CR LF: piece_max + 1
// bytes as stored.
//
// The size of the next piece of [at, end), which holds no line break but
// maybe its last byte; 0 when there is none. When the line does not end at
// `end` (`line_ends` false: the rest of it has not been read yet), only a
// full piece is cut, and one that ends in the last CR at hand waits, since
// the LF that may follow belongs to it; the last short one waits too.
inline std::size_t piece_size(const char *at, const char *end,
                              bool line_ends) {
  const auto rest = static_cast<std::size_t>(end - at);
  if (rest < piece_max) return line_ends ? rest : 0;
  if (dos_text && at[piece_max - 1] == '\r') {
    if (rest == piece_max) return line_ends ? rest : 0;
    if (at[piece_max] == '\n') return piece_max + 1;
  }
  return piece_max;
}

// How many bytes of [at, end) can be cut into pieces now, taken as
// piece_size takes them.
inline std::size_t cuttable(const char *at, const char *end, bool line_ends) {
  const char *cut = at;
  for (std::size_t size = 0; (size = piece_size(cut, end, line_ends)) != 0;)
    cut += size;
  return static_cast<std::size_t>(cut - at);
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

// A machine whose registers hold 32 bits (the 32-bit Windows build) does
// 64-bit arithmetic in pairs of them, and some of it by library calls.
constexpr bool wide_registers = sizeof(std::uintptr_t) >= 8;

std::size_t bits_set_32(std::uint32_t v) {
  v -= (v >> 1) & 0x55555555u;
  v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
  v = (v + (v >> 4)) & 0x0f0f0f0fu;
  return static_cast<std::size_t>((v * 0x01010101u) >> 24);
}

// Used only with 32-bit registers.
[[maybe_unused]] std::size_t bits_set(std::uint32_t v) {
  return bits_set_32(v);
}

// std::popcount is a library call on the x86-64 baseline, which lacks the
// instruction; this is a dozen plain ones.
std::size_t bits_set(std::uint64_t v) {
  if constexpr (!wide_registers)
    return bits_set_32(static_cast<std::uint32_t>(v)) +
           bits_set_32(static_cast<std::uint32_t>(v >> 32));
  v -= (v >> 1) & every_byte(0x55);
  v = (v & every_byte(0x33)) + ((v >> 2) & every_byte(0x33));
  v = (v + (v >> 4)) & every_byte(0x0f);
  return static_cast<std::size_t>((v * every_byte(0x01)) >> 56);
}

// The place of the lowest bit set in v, which is not 0. With 32-bit
// registers std::countr_zero of 64 bits is a library call, in the middle of
// the record loops; its two halves are a few instructions.
inline int lowest_bit(std::uint64_t v) {
  if constexpr (wide_registers) return std::countr_zero(v);
  const auto low = static_cast<std::uint32_t>(v);
  return low != 0 ? std::countr_zero(low)
                  : 32 + std::countr_zero(static_cast<std::uint32_t>(v >> 32));
}

// Used only with 32-bit registers.
[[maybe_unused]] inline int lowest_bit(std::uint32_t v) {
  return std::countr_zero(v);
}

// Line breaks are found 64 bytes at a time, as one bit each: with lines of
// a few dozen bytes a call to memchr per line costs more than the rest of
// the copy.
constexpr std::size_t scan_width = 64;

// Bit i is set when text[i] is `byte`, for i below scan_width.
#if defined(__SSE2__) && !defined(ROWQUILL_PORTABLE_SCAN)
// x86-64 always has SSE2, and the 32-bit Windows build asks for it:
// sixteen bytes to one compare. The portable version below is built and
// tested as well.
template <char byte, std::size_t width = scan_width>
std::uint64_t bytes_equal_to(const char *text) {
  const __m128i wanted = _mm_set1_epi8(byte);
  auto hits_at = [&](std::size_t i) {
    const __m128i bytes =
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, wanted)));
  };
  if constexpr (!wide_registers) {
    // Each half of the mask in a register of its own, without 64-bit
    // shifts.
    const std::uint32_t low = hits_at(0) | hits_at(16) << 16;
    if constexpr (width <= 32) return low;
    const std::uint32_t high = hits_at(32) | hits_at(48) << 16;
    return std::uint64_t{high} << 32 | low;
  }
  std::uint64_t breaks = 0;
  for (std::size_t i = 0; i < width; i += 16)
    breaks |= std::uint64_t{hits_at(i)} << i;
  return breaks;
}
#else
template <char byte, std::size_t width = scan_width>
std::uint64_t bytes_equal_to(const char *text) {
  std::uint64_t breaks = 0;
  for (std::size_t w = 0; w < width; w += 8) {
    const std::uint64_t bytes = load_bytes(text + w);
    // The high bit of each byte that is `byte`, exactly: the masking keeps
    // any carry from spilling into the next byte.
    const std::uint64_t x =
        bytes ^ every_byte(static_cast<unsigned char>(byte));
    const std::uint64_t low7 = every_byte(0x7f);
    const std::uint64_t marks = ~(((x & low7) + low7) | x) & every_byte(0x80);
    // Gathers the eight high bits into one byte, first byte lowest.
    breaks |= ((marks >> 7) * 0x0102040810204080u) >> 56 << w;
  }
  return breaks;
}
#endif

#if defined(ROWQUILL_AVX2_SCAN) || defined(ROWQUILL_AVX2_VERSION)
// Two 32-byte compares where SSE2 takes four of 16, in the copy's busiest
// loop.
ROWQUILL_AVX2_TARGET inline std::uint64_t line_breaks_avx2(const char *text) {
  const __m256i line_break = _mm256_set1_epi8('\n');
  const __m256i first =
      _mm256_loadu_si256(reinterpret_cast<const __m256i *>(text));
  const __m256i second =
      _mm256_loadu_si256(reinterpret_cast<const __m256i *>(text + 32));
  const auto low = static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(first, line_break)));
  const auto high = static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(second, line_break)));
  return std::uint64_t{high} << 32 | low;
}
#endif

// Bit i is set when text[i] is a line break, for i below scan_width.
#if defined(ROWQUILL_AVX2_SCAN)
inline std::uint64_t line_breaks(const char *text) {
  return line_breaks_avx2(text);
}
#else
inline std::uint64_t line_breaks(const char *text) {
  return bytes_equal_to<'\n'>(text);
}
#endif

#if defined(ROWQUILL_AVX2_VERSION)
// Whether the CPU runs the AVX2 version, and the system saves the 32-byte
// registers for it, asked of the CPU once as the copy starts. Two cpuid
// instructions, the fewest that tell: a virtual machine traps each one, at
// a few microseconds apiece, which is why the C compiler's own test
// (__builtin_cpu_supports, a dozen of them) is not used. A CPU that has
// XSAVE and AVX has the leaf of XSAVE's state, 13, and so leaf 7.
bool runs_avx2() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  __cpuid(1, eax, ebx, ecx, edx);
  constexpr unsigned popcnt = 1U << 23;
  constexpr unsigned xsave = 1U << 26;
  constexpr unsigned osxsave = 1U << 27;
  constexpr unsigned avx = 1U << 28;
  constexpr unsigned needed = popcnt | xsave | osxsave | avx;
  if ((ecx & needed) != needed) return false;
  // XCR0: the system saves the SSE and the AVX state (bits 1 and 2).
  unsigned saved = 0;
  unsigned saved_high = 0;
  __asm__("xgetbv" : "=a"(saved), "=d"(saved_high) : "c"(0));
  if ((saved & 6U) != 6U) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  constexpr unsigned bmi = 1U << 3;
  constexpr unsigned avx2 = 1U << 5;
  constexpr unsigned bmi2 = 1U << 8;
  return (ebx & (bmi | avx2 | bmi2)) == (bmi | avx2 | bmi2);
}
#endif

// The dense record loop takes as many bytes at a time as a register has
// bits, so that their line breaks are one register: with 32-bit registers
// a 64-bit mask takes two, and the loop has too few left.
using DenseBits =
    std::conditional_t<wide_registers, std::uint64_t, std::uint32_t>;
constexpr std::size_t dense_width = 8 * sizeof(DenseBits);

template <std::uint64_t (*breaks_in)(const char *)>
[[gnu::always_inline]] inline DenseBits dense_breaks(const char *text) {
  if constexpr (dense_width == scan_width) return breaks_in(text);
  return static_cast<DenseBits>(bytes_equal_to<'\n', dense_width>(text));
}

// Writes `base` plus the offset just past every line break in
// text[0, size) to `ends` and returns how many there are. The bytes up to
// scan_width past `size` must be readable and hold no break; `ends` needs
// room for four more entries than there are bytes. Four entries are
// written for every 64 bytes whatever they hold, so that typical text takes
// no branch that depends on where its lines end. `breaks_in` finds the
// breaks of a chunk.
template <std::uint64_t (*breaks_in)(const char *)>
[[gnu::always_inline]] inline std::size_t
find_line_ends(const char *text, std::size_t size, std::uint32_t base,
               std::uint32_t *ends) {
  std::size_t count = 0;
  for (std::size_t chunk = 0; chunk < size; chunk += scan_width) {
    std::uint64_t breaks = breaks_in(text + chunk);
    if (breaks == 0) continue; // inside a long line
    const std::uint32_t first = base + static_cast<std::uint32_t>(chunk) + 1;
    auto next_end = [&] {
      const auto end = first + static_cast<std::uint32_t>(lowest_bit(breaks));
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
// in a register (`shown`) and reach memory only when a carry leaves them:
// writing a digit to memory and reading it back as part of a wider word
// stalls the processor on every record.
constexpr std::size_t number_digits = 20;
constexpr std::size_t number_min_width = 5;
constexpr std::size_t low_digits = 8;
constexpr std::size_t low_at = number_digits - low_digits;

struct Count {
  std::uint64_t shown; // the last min(width, 8) digits as a record shows
                       // them, the first lowest; nothing above them
  std::uint64_t unit;  // one in the last place of `shown`
  std::uint64_t past;  // `shown` reaches this when its last digit passes 9
                       // (kept: derived from `unit` on every record, it
                       // slows the shortest lines)
  std::size_t width;   // the digits a record shows, at least five
  char *digits;        // all twenty, blank-filled; while `shown` holds the
                       // last eight, their copy here is stale
};

// The bytes of the last eight places that a width under eight leaves out.
constexpr unsigned hidden_bits(std::size_t width) {
  return width < low_digits ? static_cast<unsigned>(8 * (low_digits - width))
                            : 0;
}

// The last eight places, blanks and all, the first of them lowest.
std::uint64_t low_places(const Count &count) {
  const unsigned hidden = hidden_bits(count.width);
  const std::uint64_t blanks =
      hidden == 0 ? 0 : every_byte(' ') >> (64 - hidden);
  return count.shown << hidden | blanks;
}

void show(Count &count, std::uint64_t low, std::size_t width) {
  const unsigned hidden = hidden_bits(width);
  count.width = width;
  count.shown = low >> hidden;
  count.unit = std::uint64_t{1} << (64 - 8 - hidden);
  count.past = count.unit * ('9' + 1);
}

// A carry out of the last eight places, once in 10^8 records, is made in
// memory; returns the new width.
std::size_t carry_up(char *digits, std::size_t width) {
  std::size_t at = number_digits - 1;
  while (digits[at] == '9' && at > 0) digits[at--] = '0';
  if (digits[at] != ' ') {
    ++digits[at];
    return width;
  }
  digits[at] = '1';
  return std::max(width, number_digits - at);
}

// The last eight places and the width after a carry.
struct Carried {
  std::uint64_t low;
  std::size_t width;
};

// The last digit has passed 9 and so has the place before it, or that
// place was blank: the nines become zeros and the place before them counts
// up, from a blank to 1 when the number grows a digit. `low` holds the
// last eight places, the last of them a 9. The count's parts come and go
// as values: were its address taken, the hot loops would keep it in memory.
[[gnu::noinline, gnu::cold]] Carried carried(std::uint64_t low,
                                             std::size_t width, char *digits) {
  const auto nines =
      static_cast<std::size_t>(std::countl_zero(low ^ every_byte('9'))) / 8;
  if (nines == low_digits) {
    store_bytes(digits + low_at, low);
    width = carry_up(digits, width);
    return {load_bytes(digits + low_at), width};
  }
  const std::uint64_t nine_places = ~std::uint64_t{0} << (64 - 8 * nines);
  low = (low & ~nine_places) | (every_byte('0') & nine_places);
  const auto shift = static_cast<unsigned>(8 * (low_digits - 1 - nines));
  if (((low >> shift) & 0xff) == ' ') {
    low += std::uint64_t{'1' - ' '} << shift;
    width = std::max(width, nines + 1);
  } else {
    low += std::uint64_t{1} << shift;
  }
  return {low, width};
}

// The last digit has passed 9. In nine cases of ten the place before it
// holds 0 to 8 and simply counts up, here in registers; a 9 or a blank
// there takes the call, once in a hundred records.
inline void carry_ten(Count &count) {
  const std::uint64_t ten = count.unit >> 8; // one in the place before
  // The places before the last one, their last place the highest byte.
  const std::uint64_t before = count.shown & (count.unit - 1);
  if (before - '0' * ten < 9 * ten) [[likely]] {
    count.shown += ten - 10 * count.unit;
    return;
  }
  count.shown -= count.unit;
  const Carried next = carried(low_places(count), count.width, count.digits);
  show(count, next.low, next.width);
}

// One add and one compare a record: `shown` counts in its last place.
inline void count_up(Count &count) {
  if constexpr (!wide_registers) {
    // The last place is the fifth of eight or higher, so `unit` and `past`
    // have nothing in their low 32 bits: with 32-bit registers the add and
    // the compare are those of the high halves alone.
    static_assert(64 - 8 - hidden_bits(number_min_width) >= 32);
    const auto high = static_cast<std::uint32_t>(count.shown >> 32) +
                      static_cast<std::uint32_t>(count.unit >> 32);
    count.shown =
        std::uint64_t{high} << 32 | static_cast<std::uint32_t>(count.shown);
    if (high >= static_cast<std::uint32_t>(count.past >> 32)) carry_ten(count);
    return;
  }
  count.shown += count.unit;
  if (count.shown >= count.past) carry_ten(count);
}

// Room past the digits for the 16-byte copy of the high ones.
constexpr std::size_t number_text_size = number_digits + 16;

Count start_count(char *digits) {
  std::memset(digits, ' ', number_digits);
  digits[number_digits - 1] = '0';
  digits[number_digits] = '\0';
  Count count{0, 0, 0, 0, digits};
  show(count, load_bytes(digits + low_at), number_min_width);
  return count;
}

// The count as text, for the information block.
const char *count_text(const Count &count) {
  store_bytes(count.digits + low_at, low_places(count));
  const char *text = count.digits;
  while (*text == ' ') ++text;
  return text;
}

// Copies of a fixed size compile to a few moves, where a copy of any size
// is a library call or a slow string instruction; the buffers keep `slack`
// bytes spare for the overrun, which the next record overwrites. How many
// moves a piece takes must not vary from line to line, or the processor
// mispredicts every other line: a block of short lines copies 16 bytes at a
// time, any other block 96, which holds all but a few lines of source code
// and prose (steps of 128 and of 64 bytes were slower). A piece is never
// empty.
constexpr std::size_t slack = 128;
constexpr std::size_t short_copy = 16;
constexpr std::size_t line_copy = 96;

// A piece of at most `most` bytes.
template <std::size_t step, std::size_t most>
inline void copy_piece(char *to, const char *piece, std::size_t size) {
  std::memcpy(to, piece, step);
  if constexpr (most > step)
    for (std::size_t done = step; done < size; done += step)
      std::memcpy(to + done, piece + done, step);
}

template <std::size_t copy_step, std::size_t most = piece_max>
inline char *put_record(char *to, const Count &count, const char *piece,
                        std::size_t size) {
  const std::size_t width = count.width;
  if (width <= low_digits) {
    store_bytes(to, count.shown);
  } else {
    // The high digits change only on a carry; their stale low part in
    // memory is overwritten at once.
    std::memcpy(to, count.digits + number_digits - width, 16);
    store_bytes(to + width - low_digits, count.shown);
  }
  to[width] = '|';
  to += width + 1;
  copy_piece<copy_step, most>(to, piece, size);
  if constexpr (break_extra != 0) {
    // A piece holds a line break only as its last byte, and a CR LF only as
    // its last two: that one is written as it stands, any other line break
    // gets its CR. Without a branch: the LF stored past a piece that has
    // none is the next record's room. A piece of a line break alone follows
    // a byte that is not a CR (a cut never parts a CR LF), or the byte
    // before the input's buffer (see Block).
    const char *const end = piece + size;
    const bool bare_break = end[-1] == '\n' && end[-2] != '\r';
    to[size - 1] = bare_break ? '\r' : end[-1];
    to[size] = '\n';
    return to + size + (bare_break ? break_extra : 0);
  }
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
// The most bytes one record adds, and the room it needs for its copy.
constexpr std::size_t record_most = number_digits + 1 + piece_max + break_extra;
constexpr std::size_t record_room = record_most + slack;
// What the records can take past the buffer's block while a scanned
// chunk is numbered, room being made only at its start: one record of a
// long line's piece, then for each byte of the chunk a number, a separator
// and the byte (and its CR), a piece that began before the chunk, and a
// copy's overrun.
constexpr std::size_t chunk_room =
    record_room + scan_width * (number_digits + 2 + break_extra) + piece_max +
    slack;

// The records gather in one buffer and leave in writes of exactly
// write_block bytes, each ending at a multiple of write_block in the file:
// whole aligned blocks cost the system less than blocks of odd sizes.
//
// A write that fails leaves the file at its last whole record, so the
// records' bounds must be found in what the write took: every line break
// in the records ends one, and from any bound the next is found by reading
// the record (see record_end). The loops name no bound: a few are kept
// here at each block's edge, where they cost nothing per record.
struct Records {
  std::FILE *file;
  char *first;     // write_block bytes, and chunk_room more
  char *end;       // just past the last record
  std::size_t due; // bytes from the file's end to its next aligned offset
  // Offsets from `first` of record bounds: the first one at or after it
  // (the bytes before it end a record the file has the start of, `gap`
  // bytes of it), and the last that the loops reported before `due`.
  std::size_t mark = 0;
  std::size_t gap = 0;
  std::size_t seen = 0;
  // Once a write has failed: the records held that the file does not hold
  // whole.
  std::uint64_t lost = 0;
};

// An output does not drain when, once the stop has come twice, it takes no
// byte for this long: a reader that only paused (a pager scrolled back, a
// consumer busy for a moment) has its records whole, and a FIFO that nobody
// reads holds a double Ctrl+C no longer than this.
constexpr int drain_seconds = 3;

// A write that a stop signal interrupts is finished: what it holds are
// whole records, and a record cut short would end the file. Only an output
// that does not drain is given up: once the stop has come twice, one that
// takes no byte for drain_seconds, counted from the later of its last byte
// and the second stop. On Linux the write waits for the output no longer
// than that, and returns whenever it has moved bytes or a stop has come;
// on Windows the console routine watches it, and a write it cancels is not
// retried. Returns how many bytes went out: all of them, unless the write
// failed or was given up.
std::size_t write_bytes(std::FILE *file, const char *from, std::size_t size) {
  std::size_t done = 0;
  bool repeated = stop_repeated();
  Clock::time_point since = Clock::now();
  auto given_up_at = [&] {
    return repeated ? since + std::chrono::seconds(drain_seconds)
                    : Clock::time_point::max();
  };
  for (;;) {
    const std::size_t put =
        write_file(file, from + done, size - done, given_up_at());
    done += put;
    if (done == size || !write_interrupted()) return done;
    const bool second = !repeated && stop_repeated();
    if (put > 0 || second) since = Clock::now();
    repeated = repeated || second;
    if (Clock::now() >= given_up_at()) return done;
    std::clearerr(file);
  }
}

// Where the record that starts at text[at] ends, reading it as it was
// made: its number up to the separator, then its piece up to a line break
// (with its CR), or piece_max bytes, or the records' end at `filled`.
std::size_t record_end(const char *text, std::size_t at, std::size_t filled) {
  const auto *const bar = static_cast<const char *>(
      std::memchr(text + at, '|', std::min(number_digits + 1, filled - at)));
  if (bar == nullptr) return filled;
  const auto piece = static_cast<std::size_t>(bar + 1 - text);
  const std::size_t most =
      std::min(piece_max + break_extra, filled - std::min(piece, filled));
  const auto *const line_break =
      static_cast<const char *>(std::memchr(text + piece, '\n', most));
  if (line_break != nullptr)
    return static_cast<std::size_t>(line_break + 1 - text);
  return std::min(piece + piece_max, filled);
}

// The last record bound at or before `to`, found from the bound `from` at
// or before it: the last line break before `to` ends a record too.
std::size_t last_bound(const char *text, std::size_t from, std::size_t to,
                       std::size_t filled) {
  std::size_t at = from;
  for (std::size_t i = to; i > from; --i)
    if (text[i - 1] == '\n') {
      at = i;
      break;
    }
  for (std::size_t next = at; next <= to && at < filled;
       next = record_end(text, at, filled))
    at = next;
  return at;
}

// How many records start in text[from, filled), from a bound.
std::uint64_t records_in(const char *text, std::size_t from,
                         std::size_t filled) {
  std::uint64_t records = 0;
  for (std::size_t at = from; at < filled; at = record_end(text, at, filled))
    ++records;
  return records;
}

// A write took `put` bytes of the records held and then failed: a regular
// file is cut back to its last whole record (a pipe or a device keeps what
// it took), and no record is written after this. `lost` counts the records
// held that the file does not hold whole.
bool give_up(Records &records, std::size_t put) {
  const char *const text = records.first;
  const auto filled = static_cast<std::size_t>(records.end - records.first);
  if (put < records.mark) {
    // The file ends inside the record that began before `first`.
    records.lost = 1 + records_in(text, records.mark, filled);
    cut_file(records.file, put + records.gap);
    return false;
  }
  const std::size_t bound = last_bound(text, records.mark, put, filled);
  records.lost = records_in(text, bound, filled);
  if (put > bound) cut_file(records.file, put - bound);
  return false;
}

// Writes out the `filled` bytes' whole blocks: one, unless a write block is
// smaller than what one stretch of the record loops can run past it (a
// build may choose a small one). Out of line: the record loops call it
// once a block, and its body would only crowd their registers.
[[gnu::noinline]] bool write_blocks(Records &records, std::size_t filled) {
  const std::size_t whole =
      records.due + (filled - records.due) / write_block * write_block;
  const std::size_t put = write_bytes(records.file, records.first, whole);
  if (put != whole) return give_up(records, put);
  // The bounds about the next block's start, found from one the loops
  // passed just before it.
  const std::size_t bound =
      last_bound(records.first, records.seen, whole, filled);
  const std::size_t next =
      bound == whole ? whole : record_end(records.first, bound, filled);
  records.gap = whole - bound;
  records.mark = next - whole;
  records.seen = records.mark;
  std::memmove(records.first, records.first + whole, filled - whole);
  records.end -= whole;
  records.due = write_block;
  return true;
}

// Writes out the block the records have filled, if they have. The records
// end at a bound whenever this is called.
bool drain_block(Records &records) {
  const auto filled = static_cast<std::size_t>(records.end - records.first);
  if (filled >= records.due) return write_blocks(records, filled);
  records.seen = filled;
  return true;
}

// Writes out every record held: at the end, and before a live input may
// wait. The next whole block still ends at an aligned offset.
bool drain_all(Records &records) {
  if (!drain_block(records)) return false;
  const auto filled = static_cast<std::size_t>(records.end - records.first);
  const std::size_t put = write_bytes(records.file, records.first, filled);
  if (put != filled) return give_up(records, put);
  records.due -= filled;
  records.end = records.first;
  records.mark = records.gap = records.seen = 0;
  return true;
}

// A block of input: the rest of a line carried from the block before, then
// the bytes just read; nothing follows it when the input has `ended`. The
// byte before `text` is readable, and is not a CR.
struct Block {
  const char *text;
  std::size_t carried;
  std::size_t available;
  bool ended;
};

// Where a record loop stands: the next byte to number and the next record's
// place.
struct Spot {
  const char *at;
  char *to;
};

// Both record loops run in stretches that make no call, stopping when the
// records may have filled their block or a line needs the long path: a
// call in the loop would push its state out of registers and through
// memory on every record. The state is copied into locals for the same
// reason; stores through char pointers could otherwise alias it.

template <std::size_t copy_step, std::size_t most = piece_max>
inline void put_piece(Spot &spot, Count &count, std::size_t size) {
  count_up(count);
  spot.to = put_record<copy_step, most>(spot.to, count, spot.at, size);
  spot.at += size;
}

// Numbers the pieces of the line that ends at `end`, of any length, and
// writes out each block the records fill. False when one could not be
// written.
template <std::size_t copy_step>
[[gnu::noinline]] bool put_long_line(Spot &spot, Count &count, const char *end,
                                     Records &records) {
  while (spot.at < end) {
    records.end = spot.to;
    if (!drain_block(records)) return false;
    spot.to = records.end;
    put_piece<copy_step>(spot, count, piece_size(spot.at, end, true));
  }
  return true;
}

// put_long_line for a record loop, on copies of its state: a local whose
// address is taken lives in memory, and the loop's state must stay in
// registers.
template <std::size_t copy_step>
inline bool put_long_line_apart(Spot &spot, Count &count, const char *end,
                                Records &records) {
  Spot spot_copy = spot;
  Count count_copy = count;
  const bool written =
      put_long_line<copy_step>(spot_copy, count_copy, end, records);
  spot = spot_copy;
  count = count_copy;
  return written;
}

// Numbers the pieces of `block` up to the end of each of its lines, the
// offsets in ends[0, breaks), then as much of the rest as can be cut; the
// cut goes in ends[breaks], so that one loop does both. Returns where the
// rest that is not cut yet begins, or nullptr when the records could not be
// written out.
[[gnu::always_inline]] inline const char *
number_block(const Block block, std::uint32_t *ends, std::size_t breaks,
             Records &records, Count &count_io) {
  const std::size_t tail = breaks > 0 ? ends[breaks - 1] : 0;
  ends[breaks] = static_cast<std::uint32_t>(
      tail + cuttable(block.text + tail, block.text + block.available,
                      block.ended));
  Count count = count_io;
  Spot spot{block.text, records.end};
  bool written = true;
  for (const std::uint32_t *e = ends, *e_last = ends + breaks;
       e <= e_last && written;) {
    records.end = spot.to;
    written = drain_block(records);
    if (!written) break;
    spot.to = records.end;
    // A stretch holds as many records as surely start before the block is
    // full, so that a record takes no test of the room left.
    const auto room =
        static_cast<std::size_t>(records.first + records.due - spot.to);
    const std::uint32_t *const e_stop =
        e + std::min(room / record_most + 1,
                     static_cast<std::size_t>(e_last - e) + 1);
    for (; e < e_stop; ++e) {
      const char *const end = block.text + *e;
      const auto size = static_cast<std::size_t>(end - spot.at);
      // A line of more than one piece, or the cut when there is nothing to
      // cut, takes the long path.
      if (size == 0 || piece_size(spot.at, end, true) != size) break;
      // Lines of up to `line_copy` bytes, nearly all of them, take one copy
      // of fixed size; longer ones a loop of them.
      if (size - 1 >= line_copy) [[unlikely]] {
        put_piece<line_copy>(spot, count, size);
        continue;
      }
      put_piece<line_copy, line_copy>(spot, count, size);
    }
    // A line longer than a piece, or nothing to cut.
    if (e < e_stop)
      written = put_long_line_apart<line_copy>(spot, count, block.text + *e++,
                                               records);
  }
  records.end = spot.to;
  count_io = count;
  return written ? spot.at : nullptr;
}

// Numbers a block of lines of a few bytes straight from the scan, without
// writing each end to memory and reading it back: with a dozen lines in
// every 64 bytes that costs more than the loop's one misprediction at the
// end of a chunk. Room is made once a chunk, not once a record, and a long
// line is cut as the chunks pass, so that no chunk starts with a piece's
// worth of bytes uncut: the first line to end in a chunk then needs at
// most two records, and every other one exactly one. Counts the line
// breaks into `breaks`; returns as number_block does. `breaks_in` finds
// the breaks of a chunk as find_line_ends does.
template <std::uint64_t (*breaks_in)(const char *)>
[[gnu::always_inline]] inline const char *
number_dense(const Block block, Records &records, Count &count_io,
             std::size_t &breaks) {
  Count count = count_io;
  Spot spot{block.text, records.end};
  const char *const last = block.text + block.available;
  std::size_t found = 0;
  bool written = true;
  for (std::size_t chunk = block.carried; chunk < block.available && written;) {
    records.end = spot.to;
    written = drain_block(records);
    if (!written) break;
    spot.to = records.end;
    const char *const full = records.first + records.due;
    for (; chunk < block.available && spot.to < full; chunk += dense_width) {
      const char *const after = block.text + chunk + 1;
      DenseBits bits = dense_breaks<breaks_in>(block.text + chunk);
      found += bits_set(bits);
      if (bits == 0) {
        const char *const seen = std::min(after - 1 + dense_width, last);
        const std::size_t piece = piece_size(spot.at, seen, false);
        if (piece != 0) put_piece<short_copy>(spot, count, piece);
        continue;
      }
      const char *end = after + lowest_bit(bits);
      put_piece<short_copy>(spot, count, piece_size(spot.at, end, true));
      if (spot.at < end)
        put_piece<short_copy>(spot, count, piece_size(spot.at, end, true));
      // Every other line that ends in the chunk began in it, and is one
      // piece. It skips piece_size: the rule's tests on every record slow
      // this loop measurably on lines of a few bytes (bench.py's short
      // lines), and nowhere else.
      static_assert(dense_width < piece_max);
      for (bits &= bits - 1; bits != 0; bits &= bits - 1) {
        end = after + lowest_bit(bits);
        put_piece<short_copy>(spot, count,
                              static_cast<std::size_t>(end - spot.at));
      }
    }
  }
  // The rest of the last line is less than a piece; it is cut when the
  // input has ended.
  if (written && block.ended && spot.at < last)
    written = put_long_line_apart<short_copy>(spot, count, last, records);
  records.end = spot.to;
  count_io = count;
  breaks = found;
  return written ? spot.at : nullptr;
}

// What the copy ran into; 0 when nothing failed.
constexpr int read_failed = 1;
constexpr int write_failed = 2;
constexpr int stopped = 4; // by a signal, before the input ended

// Only a regular file is lost by being emptied; /dev/null twice is
// harmless. Neither identity is unknown here: such an input or output is
// refused before it is compared.
bool may_be_same(const FileId &input, const FileId &output) {
  if (input.kind == kind_stream || output.kind == kind_stream) return false;
  return input.volume == output.volume && input.index == output.index;
}

// Copies `size` bytes 16 at a time: up to 15 more are read and written.
inline void copy_by_16(char *to, const char *from, std::size_t size) {
  for (std::size_t done = 0; done < size; done += 16)
    std::memcpy(to + done, from + done, 16);
}

// Copies text[0, size) to `to` with each line break made CR LF, as the
// Windows console shows it, and returns the size of the copy: a line break
// that is CR LF already stays as it is. `before` is the byte before the
// text. `to` needs room for twice `size`, and 16 bytes more. The breaks are
// found a chunk at a time and the bytes between them copied 16 at a time;
// the last few dozen bytes, which those copies would read past, one at a
// time.
[[maybe_unused]] std::size_t with_crlf(const char *text, std::size_t size,
                                       char before, char *to) {
  auto follows_return = [&](std::size_t at) {
    return (at > 0 ? text[at - 1] : before) == '\r';
  };
  std::size_t length = 0;
  std::size_t chunk = 0;
  for (; chunk + scan_width + 16 <= size; chunk += scan_width) {
    std::size_t at = chunk;
    for (std::uint64_t breaks = line_breaks(text + chunk); breaks != 0;
         breaks &= breaks - 1) {
      const std::size_t end =
          chunk + static_cast<std::size_t>(lowest_bit(breaks));
      copy_by_16(to + length, text + at, end - at);
      length += end - at;
      if (!follows_return(end)) to[length++] = '\r';
      to[length++] = '\n';
      at = end + 1;
    }
    copy_by_16(to + length, text + at, chunk + scan_width - at);
    length += chunk + scan_width - at;
  }
  for (; chunk < size; ++chunk) {
    if (text[chunk] == '\n' && !follows_return(chunk)) to[length++] = '\r';
    to[length++] = text[chunk];
  }
  return length;
}

// A block of a file as the Windows C library's text mode reads it, but
// stored: CR LF is one line break, which the records keep as it stands,
// and a lone CR is kept. That text mode also takes any Ctrl+Z as the end
// of the file and silently drops the rest; here a Ctrl+Z is an ordinary
// byte, unless it is the file's very last: the end mark that DOS-era tools
// appended. When a full block ends in a Ctrl+Z, the byte after it is looked
// at and put back; a short block ends the file. (Looking ahead after every
// block would cost the stream a read into its own small buffer, and leave
// the next block's read misaligned.) Windows reads its files so; it is
// built everywhere, so that it can be tested anywhere.
[[maybe_unused]] std::size_t read_dos_text(std::FILE *in, char *to,
                                           std::size_t size) {
  const std::size_t got = std::fread(to, 1, size, in);
  if (got == 0 || to[got - 1] != '\x1a') return got;
  bool last = got < size;
  if (!last) {
    const int next = std::getc(in);
    last = next == EOF;
    if (!last) std::ungetc(next, in);
  }
  return last ? got - 1 : got;
}

// The Windows section: the seam on Windows. The handle behind a descriptor
// tells what a file is, where a name would have to be looked up again.
#if defined(_WIN32)
// Windows gives a console program no hole among its standard descriptors,
// and has no signal for a closed pipe or a file size limit.
void set_up_process() {}

std::FILE *open_input(const wchar_t *path) { return _wfopen(path, L"r"); }

// Whether a descriptor is a console rather than a file or a pipe. A
// console as standard output shows bytes in its own output code page (850
// or 437 on a Western Windows, whose ANSI code page is 1252; 65001 after
// chcp 65001).
bool is_console(int fd) {
  DWORD mode = 0;
  return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &mode) !=
         0;
}
bool console_output() { return is_console(1); }

// One character, `units` UTF-16 units long, in code page `page`; empty when
// the code page lacks it. Never a "best fit" look-alike that names another
// file. UTF-8 and a few others take no best-fit flag: the first way they
// take is used.
std::string character_in(UINT page, const wchar_t *from, int units) {
  struct Way {
    DWORD flags;
    bool default_char;
  };
  const Way ways[] = {
      {WC_NO_BEST_FIT_CHARS, true}, {WC_ERR_INVALID_CHARS, false}, {0, false}};
  char bytes[16];
  for (const Way &way : ways) {
    BOOL lacked = FALSE;
    const int size = WideCharToMultiByte(
        page, way.flags, from, units, bytes, sizeof bytes,
        way.default_char ? "?" : nullptr, way.default_char ? &lacked : nullptr);
    if (size > 0 && lacked == FALSE)
      return {bytes, static_cast<std::size_t>(size)};
    if (size > 0 || (GetLastError() != ERROR_INVALID_FLAGS &&
                     GetLastError() != ERROR_INVALID_PARAMETER))
      return {};
  }
  return {};
}

// A name as the console shows it: in the console's output code page when
// standard output is one, otherwise (a file, a pipe) in the ANSI code page,
// as a narrow program prints it. On a Japanese Windows both are 932, and
// the bytes are those of a conversion of the whole name. A character the
// code page lacks is one ?, a character outside the BMP (a surrogate pair)
// included.
std::string console_name(const wchar_t *path) {
  const UINT page = console_output() ? GetConsoleOutputCP() : CP_ACP;
  std::string name;
  for (const wchar_t *at = path; *at != L'\0';) {
    const int units =
        IS_HIGH_SURROGATE(at[0]) && IS_LOW_SURROGATE(at[1]) ? 2 : 1;
    const std::string shown = character_in(page, at, units);
    name += shown.empty() ? "?" : shown;
    at += units;
  }
  return name;
}

int descriptor(std::FILE *file) { return _fileno(file); }

FileId identify(int fd) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return {kind_unknown, 0, 0};
  if (GetFileType(handle) != FILE_TYPE_DISK) return {kind_stream, 0, 0};
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(handle, &info) == 0)
    return {kind_unknown, 0, 0};
  const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return {folder ? kind_folder : kind_file, info.dwVolumeSerialNumber,
          std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

// For writing, without emptying it yet: it may turn out to be the input.
// Binary: the records hold their CR LF already. No other process may
// write it while the run has it open (_SH_DENYWR, a share mode without
// FILE_SHARE_WRITE): a second run on the same output fails to open it, as
// Windows programs that write a file do, instead of emptying a copy that
// the first still writes. The input's own handle only reads, and shares
// writing, so an output that is the input still opens and is refused by
// its identity.
int open_unemptied(const wchar_t *path) {
  return _wsopen(path, _O_WRONLY | _O_CREAT | _O_BINARY, _SH_DENYWR,
                 _S_IREAD | _S_IWRITE);
}
// The share mode of open_unemptied has already kept any other writer out,
// and a console redirected into a file that a run writes cannot be opened.
bool lock_output(int /*fd*/, File & /*claim*/) { return true; }
bool written_by_another_run(int /*fd*/) { return false; }
// An empty file is left as it is, as on Linux. The size is measured and
// set through the handle: msvcrt.dll's _chsize takes a 32-bit size and may
// measure the file with a 32-bit seek, which fails past 2 GiB.
bool empty_file(int fd) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  LARGE_INTEGER size{};
  if (GetFileSizeEx(handle, &size) == 0) return false;
  const LARGE_INTEGER start{};
  return size.QuadPart == 0 ||
         (SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) != 0 &&
          SetEndOfFile(handle) != 0);
}
std::FILE *write_stream(int fd) { return _fdopen(fd, "wb"); }
void close_descriptor(int fd) { static_cast<void>(_close(fd)); }
// A stream on the console's own handle, duplicated: a duplicate shares the
// file position, so its writes land where the console's do. Binary, as the
// file is written: the records hold their CR LF already.
std::FILE *console_stream() {
  const int fd = _dup(1);
  if (fd < 0) return nullptr;
  static_cast<void>(_setmode(fd, _O_BINARY));
  std::FILE *const stream = write_stream(fd);
  if (stream == nullptr) _close(fd);
  return stream;
}

// The main thread's calls that may block (a live read, a console or file
// write) are counted in the stop's `calls`, above its flags, once as each
// begins and once as it ends: the count is odd during a call. A record
// write is marked as one while it runs, since the console routine treats
// it apart (see watch_main_calls). While the routine cancels a call, the
// count stands still: the main thread neither ends its call nor begins
// the next until CancelSynchronousIo has returned, so that a cancel meant
// for an echo cannot reach the record write that follows it.
constexpr int record_call = 1 << 0;
constexpr int cancelling = 1 << 1;
constexpr int watched = 1 << 2;  // a routine has started the watching thread
constexpr int watching = 1 << 3; // ... which runs
constexpr int call_count = 1 << 4;

bool in_call(int state) { return (state & call_count) != 0; }

// The count wraps around, as the atomic's own arithmetic would.
int moved(int state, int change) {
  return static_cast<int>(static_cast<unsigned>(state) +
                          static_cast<unsigned>(change));
}

void count_call(int change) {
  std::atomic<int> &calls = stop_note.platform.calls;
  for (int state = calls.load();;) {
    if ((state & cancelling) != 0) {
      static_cast<void>(SwitchToThread());
      state = calls.load();
    } else if (calls.compare_exchange_weak(state, moved(state, change))) {
      return;
    }
  }
}

// `kind` is record_call for a record write, else 0. The call's own error
// is kept for the caller.
template <typename Call> auto blocking_call(int kind, Call call) {
  count_call(call_count + kind);
  const auto result = call();
  const DWORD error = GetLastError();
  count_call(call_count - kind);
  SetLastError(error);
  return result;
}

// The longest pause between two looks at a pipe. Sleep ends at a tick of
// the system's timer, which Windows keeps at 15.6 ms unless a program asks
// for a finer one: a pipe's bytes, or a stop, wait up to this plus a tick
// to be seen there (about 26 ms), and wine's 10 ms. A pipe that stays idle
// costs a look each time (about 0.5 % of a core under wine).
constexpr DWORD pipe_look_ms = 10;

// What has arrived on a live input, in the descriptor's own mode. Requests
// stay well under 64 KiB, which older consoles refuse; a typed line is far
// shorter, and a pipe's buffer is too. A stop noted before the read, or
// during it (watch_main_calls cancels it), returns -1 with nothing read; a
// read that has returned its bytes keeps them. A read cancelled by anything
// else (the console's own Ctrl+C) is read again: watch_main_calls cancels
// it in turn.
//
// A pipe is read only once bytes have arrived in it, and its read is not
// counted as a call that blocks, so that no stop cancels it: wine can lose
// the bytes that a cancelled pipe read had just taken, when the stop came
// as they did. Windows has no wait for a pipe's bytes but an overlapped
// read, which a handle opened for reading as a stream cannot make; the
// pipe is looked at every few milliseconds instead, and the stop with it.
// Anything else, and a pipe that cannot be looked at (wine's Unix FIFOs),
// is read as it waits.
std::ptrdiff_t read_arrived(int fd, char *to, std::size_t size) {
  const auto request =
      static_cast<unsigned>(std::min<std::size_t>(size, 1 << 14));
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  const bool pipe = GetFileType(handle) == FILE_TYPE_PIPE;
  for (DWORD pause = 0; pipe;
       pause = std::min<DWORD>(pause + 1, pipe_look_ms)) {
    if (noted_signal() != 0) return -1;
    DWORD waiting = 0;
    if (PeekNamedPipe(handle, nullptr, 0, nullptr, &waiting, nullptr) == 0) {
      // A pipe whose writer has gone: its read tells the end.
      if (GetLastError() == ERROR_BROKEN_PIPE) return _read(fd, to, request);
      break;
    }
    if (waiting > 0) return _read(fd, to, request);
    Sleep(pause);
  }
  for (;;) {
    const int got = blocking_call(
        0, [&] { return noted_signal() != 0 ? -1 : _read(fd, to, request); });
    if (got >= 0 || noted_signal() != 0 ||
        GetLastError() != ERROR_OPERATION_ABORTED)
      return got;
  }
}

// Each of the `size` bytes at `text` that is a line break made CR LF, in
// place; `text` has room for twice `size`. Returns the new size.
std::size_t every_break_crlf(char *text, std::size_t size) {
  const auto breaks =
      static_cast<std::size_t>(std::count(text, text + size, '\n'));
  for (std::size_t from = size, to = size + breaks; from > 0;) {
    text[--to] = text[--from];
    if (text[from] == '\n') text[--to] = '\r';
  }
  return size + breaks;
}

// A live input's read takes what has arrived. A console is read in the C
// library's text mode: CR LF is one line break, and Ctrl+Z ends the typed
// input, as whoever types it expects; each line break it returns is made CR
// LF again, as a file read as stored holds it, so that its record keeps it
// in place (a CR that came before it was a lone one, and stays so). Any
// other live input (a pipe, a serial port) is read as stored, as a file is,
// so that a Ctrl+Z inside its stream is a byte of its line. Only a Ctrl+Z
// that is the stream's very last byte is dropped, and whether one that ends
// what has arrived is the last depends on what comes after it: it is kept
// in `pending` and handed over first by the next read, unless that read
// finds the input's end. A read error hands over the byte kept, which is
// then read as it stands.
std::ptrdiff_t read_live(std::FILE *in, char *to, std::size_t size,
                         int &pending) {
  const int fd = _fileno(in);
  if (is_console(fd)) {
    const std::ptrdiff_t got = read_arrived(fd, to, size / 2);
    return got > 0 ? static_cast<std::ptrdiff_t>(
                         every_break_crlf(to, static_cast<std::size_t>(got)))
                   : got;
  }
  for (;;) {
    const std::size_t before = pending == EOF ? 0 : 1;
    if (before != 0) to[0] = static_cast<char>(pending);
    const std::ptrdiff_t got = read_arrived(fd, to + before, size - before);
    pending = EOF;
    if (got < 0) return before == 0 || noted_signal() != 0 ? got : 1;
    if (got == 0) return 0; // a Ctrl+Z kept is the stream's last: dropped
    auto stored = before + static_cast<std::size_t>(got);
    if (to[stored - 1] == '\x1a')
      pending = static_cast<unsigned char>(to[--stored]);
    if (stored > 0) return static_cast<std::ptrdiff_t>(stored);
  }
}

// Whether a live input's next read would return at once. Windows: taken as
// never, so every read's records leave before the next.
bool more_at_hand(std::FILE * /*in*/) { return false; }

// A file, and any live input but a console (see read_live), is read as
// stored: its CR LF stays in place for the records, and a Ctrl+Z inside it
// does not end it.
void read_as_stored(std::FILE *in) {
  if (!is_console(_fileno(in)))
    static_cast<void>(_setmode(_fileno(in), _O_BINARY));
}
std::size_t read_file_block(std::FILE *in, char *to, std::size_t size) {
  return read_dos_text(in, to, size);
}

// Cancels the main thread's call that `state` shows, if that call is still
// the one under way.
void cancel_call(int state) {
  std::atomic<int> &calls = stop_note.platform.calls;
  if (!calls.compare_exchange_strong(state, state | cancelling)) return;
  static_cast<void>(CancelSynchronousIo(stop_note.platform.main_thread));
  calls.fetch_and(~cancelling);
}

// From the first stop until the process ends, frees the main thread from
// any call that would hold the stop up: a live read or a console write is
// cancelled as soon as it is under way, one that begins after the stop
// (the echo of a line read as the stop came) included. A record write is
// left to finish: what it holds are whole records, and a cancelled write's
// count cannot be trusted (a synchronous pipe write can have moved bytes
// it does not report). Once the stop has come twice, an output that takes
// no piece for drain_seconds, counted from the second stop or from the
// last piece it took, does not drain: its write is cancelled and the
// output given up. A call that does not block is over before a cancel can
// reach it. (Under wine a Unix FIFO's read cannot be cancelled; that run
// stops once the read returns.)
DWORD WINAPI watch_main_calls(void * /*unused*/) {
  std::atomic<int> &calls = stop_note.platform.calls;
  calls.fetch_or(watching);
  int seen = calls.load() & -call_count;
  ULONGLONG moved_at = GetTickCount64();
  bool repeated = false;
  for (;; Sleep(1)) {
    const int state = calls.load();
    const ULONGLONG now = GetTickCount64();
    if ((state & -call_count) != seen || (!repeated && stop_repeated())) {
      seen = state & -call_count;
      moved_at = now;
      repeated = stop_repeated();
    }
    const bool drains =
        !repeated || now - moved_at < ULONGLONG{drain_seconds} * 1000;
    if (in_call(state) && ((state & record_call) == 0 || !drains))
      cancel_call(state);
  }
}

// Ctrl+C, Ctrl+Break, the console window closing, logoff and shutdown reach
// a console program through a routine that the system runs in a thread of
// its own, once for each event; see Stop. Each is noted as Ctrl+C, and
// the main thread stops itself; the first routine starts a thread that
// watches its calls, and returns: wine runs the routine of a later event
// (a second Ctrl+C) only once the one before has returned. The last three
// end the process once the routine returns, or after some seconds; the
// routine waits for the main thread instead, which writes out every whole
// record (one block at most), closes the file and ends the process. A
// console that ignores Ctrl+C (a process started so) never calls it for
// Ctrl+C.
BOOL WINAPI on_console_event(DWORD event) {
  const bool ending = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
                      event == CTRL_SHUTDOWN_EVENT;
  if (!ending && event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
    return FALSE;
  note_stop(SIGINT);
  // Without a thread of its own, the routine watches, and a later event
  // waits.
  if ((stop_note.platform.calls.fetch_or(watched) & watched) == 0 &&
      CreateThread(nullptr, 0, watch_main_calls, nullptr, 0, nullptr) ==
          nullptr)
    watch_main_calls(nullptr);
  if (ending) Sleep(INFINITE);
  return TRUE;
}
// The main thread's handle is taken here, on the main thread, before any
// event can come: GetCurrentThread's is a pseudo-handle that means
// whichever thread uses it. Without one, a stop is still noted and the run
// ends at the next block; only a call that waits is not freed.
// Taken once a process: a process that copies again and again holds one.
void catch_stop_signals() {
  if (stop_note.platform.main_thread != nullptr) return;
  static_cast<void>(DuplicateHandle(
      GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
      &stop_note.platform.main_thread, 0, FALSE, DUPLICATE_SAME_ACCESS));
  static_cast<void>(SetConsoleCtrlHandler(on_console_event, TRUE));
}
// The console routine frees a call that blocks.
void never_block(int /*fd*/) {}
// The routine stays, so that a Ctrl+C after the copy changes nothing, and
// so does the main thread's handle, which a watching thread may still use.
void release_stop_signals() {}

// The console: the handle of descriptor 1, written by length, each line
// break as CR LF, as the C library's text mode writes it (one that is CR
// LF in the input already stays as it is). To a file or a pipe a block of
// echo leaves in one write; a console before Windows 8 refuses a write of
// 64 KiB or more, so one gets 16 KiB of input a write. WriteFile rather
// than _write: it reports exactly what went out and why it stopped (wine's
// _write reports neither for a text that it sends in pieces), and a console
// takes the bytes in its own output code page, where wine's _write would
// convert them in the C library's locale.
std::ptrdiff_t write_console(const char *from, std::size_t size, char before) {
  char text[2 * read_block + 16];
  const std::size_t most = console_output() ? std::size_t{1} << 14 : read_block;
  const std::size_t taken = std::min(size, most);
  const auto length = static_cast<DWORD>(with_crlf(from, taken, before, text));
  DWORD put = 0;
  const BOOL written = blocking_call(0, [&] {
    return WriteFile(reinterpret_cast<HANDLE>(_get_osfhandle(1)), text, length,
                     &put, nullptr);
  });
  if (written != 0 && put == length) return static_cast<std::ptrdiff_t>(taken);
  // The bytes whose whole translation went out.
  std::size_t done = 0;
  for (DWORD out = 0; done < taken; ++done) {
    const char last = done > 0 ? from[done - 1] : before;
    out += from[done] == '\n' && last != '\r' ? 2 : 1;
    if (out > put) break;
  }
  if (done > 0) return static_cast<std::ptrdiff_t>(done);
  if (written != 0) SetLastError(ERROR_WRITE_FAULT); // nothing, yet no error
  return -1;
}

// A pipe's write returns only once its reader has taken every byte, so a
// pipe is written in pieces: each piece that has gone out moves the call
// count, and the console routine sees that the output still drains.
// (4 KiB taken in drain_seconds is the slowest reader that counts as
// draining.) A regular file takes a block in one write.
constexpr std::size_t stream_piece = 1 << 12;

// The file through its handle, in binary: the records hold their CR LF
// already, and a regular file takes a block in one write. WriteFile rather
// than _write: a disk that fills up takes part of a block and fails, and
// only WriteFile tells how much went out, so that the file can be cut back
// to a whole record. A piece of a pipe that did not go out whole has an
// unknown fate: a cancelled synchronous write can have moved bytes that it
// does not report. It is never written again: the bytes of the pieces
// before it are reported, and a cancel (the console routine's, on an
// output that does not drain) as ERROR_TIMEOUT, which is not an
// interrupted write.
std::size_t write_file(std::FILE *file, const char *from, std::size_t size,
                       Clock::time_point /*until*/) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  // The handle's type alone: identify() would ask for the file's identity,
  // which wine is slow to tell.
  const bool disk = GetFileType(handle) == FILE_TYPE_DISK;
  const std::size_t piece = disk ? size : stream_piece;
  std::size_t done = 0;
  while (done < size) {
    const auto want = static_cast<DWORD>(std::min(piece, size - done));
    DWORD put = 0;
    const BOOL written = blocking_call(record_call, [&] {
      return WriteFile(handle, from + done, want, &put, nullptr);
    });
    if (written != 0 && put == want) {
      done += want;
      continue;
    }
    if (written == 0 && GetLastError() == ERROR_OPERATION_ABORTED) {
      SetLastError(ERROR_TIMEOUT);
      return done;
    }
    if (written != 0) SetLastError(ERROR_DISK_FULL); // fewer, and no error
    return done + (disk ? put : 0);
  }
  return done;
}

// The last `bytes` written to a regular file are taken off it again,
// through the handle, as empty_file sets its size; a pipe or a device
// keeps what it took.
bool cut_file(std::FILE *file, std::size_t bytes) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  LARGE_INTEGER end{};
  const LARGE_INTEGER here{};
  if (GetFileType(handle) != FILE_TYPE_DISK ||
      SetFilePointerEx(handle, here, &end, FILE_CURRENT) == 0 ||
      static_cast<ULONGLONG>(end.QuadPart) < bytes)
    return false;
  LARGE_INTEGER cut{};
  cut.QuadPart = end.QuadPart - static_cast<LONGLONG>(bytes);
  return SetFilePointerEx(handle, cut, nullptr, FILE_BEGIN) != 0 &&
         SetEndOfFile(handle) != 0;
}

// What the system said of the write that failed: cancelled by the console
// routine, or its pipe's reader gone (wine says ERROR_PIPE_NOT_CONNECTED,
// Windows ERROR_NO_DATA or ERROR_BROKEN_PIPE; the C library turns the
// first two into EINVAL).
bool write_interrupted() { return GetLastError() == ERROR_OPERATION_ABORTED; }
bool reader_gone() {
  const DWORD error = GetLastError();
  return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE ||
         error == ERROR_PIPE_NOT_CONNECTED;
}

// As Ctrl+C ends a console program that does not catch it. A watching
// thread that the console routine has just started is let run first: wine
// can take a thread that is still being made as the process ends for a
// crash of the process. (Its start is a moment; the wait is bounded all
// the same.)
void end_by_signal(int /*signal*/) {
  const std::atomic<int> &calls = stop_note.platform.calls;
  for (int waits = 0;
       waits < 1000 && (calls.load() & (watched | watching)) == watched;
       ++waits)
    Sleep(1);
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

#else
// The POSIX section: the seam on Linux.

// A run that meets a closed standard output would hand its descriptor to
// the next file it opens, and messages meant for the console would land in
// that file (in the numbered output, when standard input is closed too).
// Each closed slot gets a read-only /dev/null, so writes to it still fail.
void set_up_process() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
      static_cast<void>(open("/dev/null", O_RDONLY));
  // A closed reader must end only the echo, never the copy, whatever
  // disposition the process inherited.
  std::signal(SIGPIPE, SIG_IGN);
  // A file size limit (ulimit -f) is a write that fails like a full disk:
  // its default action would end the run in the middle of a record, with
  // no word.
  std::signal(SIGXFSZ, SIG_IGN);
}

std::FILE *open_input(const char *path) { return std::fopen(path, "r"); }
std::string console_name(const char *path) { return path; }

int descriptor(std::FILE *file) { return fileno(file); }

FileId identify(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return {kind_unknown, 0, 0};
  if (S_ISDIR(st.st_mode)) return {kind_folder, 0, 0};
  if (!S_ISREG(st.st_mode)) return {kind_stream, 0, 0};
  return {kind_file, static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino)};
}

int open_unemptied(const char *path) {
  return open(path, O_WRONLY | O_CREAT, 0666);
}
// Each run claims its output until it has closed it, in two ways that no
// caller's lock meets: a cron job's `flock out.num rowquill ...`, or a
// script's lockf on B, must not stop the run. flock and open file
// description locks are apart on Linux, so the run locks one byte that no
// file reaches, by the open file description (a record lock of the
// process's own would be lost when it closed any other descriptor of the
// file); that lock also holds between network namespaces and between the
// machines that share an NFS file. A caller's record lock that reaches
// the file's end (lockf's) covers that byte too, and a file system may
// have no such locks (ENOLCK, EOPNOTSUPP, EINVAL: some network and FUSE
// ones); the run also binds a name made of the file's identity in the
// abstract socket namespace, which only runs use, which no file system
// can lack, and which goes with the socket, as the lock goes with the
// descriptor, when the run ends, however it ends. Either taken by another
// run, and the output is refused.
constexpr off_t claim_byte = std::numeric_limits<off_t>::max();

struct flock claim_lock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = claim_byte;
  lock.l_len = 1;
  return lock;
}

// Whether another run has bound the name of the file open on `fd`: a
// run's own socket, which `socket_stream` then holds, is bound to it
// (`claim`), or a new one only sends to it, so that a look takes nothing
// that a run starting meanwhile would find taken. Without a socket (a
// sandbox may forbid one) the file's lock claims it alone.
bool name_bound(int fd, File &socket_stream, bool claim) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  // A stream on the socket only so that it is closed as the files are.
  socket_stream.reset(fdopen(s, "r"));
  if (!socket_stream) {
    close(s);
    return false;
  }
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  // The leading NUL puts the name in the abstract namespace: no file.
  const int size = std::snprintf(
      name.sun_path + 1, sizeof name.sun_path - 1, "rowquill output %jx %jx",
      static_cast<std::uintmax_t>(st.st_dev),
      static_cast<std::uintmax_t>(st.st_ino));
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
  const auto *const address = reinterpret_cast<const sockaddr *>(&name);
  if (claim) return bind(s, address, length) != 0 && errno == EADDRINUSE;
  return connect(s, address, length) == 0;
}

// Whether the claim byte of the file open on `fd` is locked by a run: a
// caller's lock that covers it (lockf's, to the end of the file and past
// it) is no run's, and a lock that has gone meanwhile is tried again.
bool byte_claimed(int fd, bool take) {
  for (int tries = 0; tries < 3; ++tries) {
    struct flock lock = claim_lock();
    if (take && fcntl(fd, F_OFD_SETLK, &lock) == 0) return false;
    if (take && errno != EAGAIN && errno != EACCES) return false;
    lock = claim_lock();
    if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
    // (A lock that ends at the largest offset is told as one to the end.)
    if (lock.l_type != F_UNLCK) return lock.l_start == claim_byte;
    if (!take) return false;
  }
  return true;
}

bool lock_output(int fd, File &claim) {
  return !name_bound(fd, claim, true) && !byte_claimed(fd, true);
}

bool written_by_another_run(int fd) {
  if (identify(fd).kind != kind_file) return false;
  File probe{nullptr, &std::fclose};
  return name_bound(fd, probe, false) || byte_claimed(fd, false);
}
// An empty file is left as it is: truncating it anyway would make ext4
// write the whole new file back at close (its guard for files replaced by
// truncation), which slows the copy.
bool empty_file(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && (st.st_size == 0 || ftruncate(fd, 0) == 0);
}
std::FILE *write_stream(int fd) { return fdopen(fd, "w"); }
// The input's and the output's open files are the program's own, opened
// by their names, never ones it inherited: the flag changes nobody else's
// reads and writes. (Set once the file is open: a FIFO's open waits for
// its other end.)
void never_block(int fd) {
  static_cast<void>(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK));
}
void close_descriptor(int fd) { static_cast<void>(close(fd)); }
// A stream on the console's own open file: a duplicate of descriptor 1
// shares its offset (and its append mode, after >>), so its writes land
// where the console's do, in the order both are made.
std::FILE *console_stream() {
  const int fd = dup(1);
  if (fd < 0) return nullptr;
  std::FILE *const stream = write_stream(fd);
  if (stream == nullptr) close(fd);
  return stream;
}

// Ctrl+C, kill's default, a terminal that hangs up, and an alarm from
// outside (kill -ALRM, an alarm set before the program started), which
// would otherwise end the run at once, with a record cut short.
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGALRM};

sigset_t stop_set() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : stop_signals) sigaddset(&signals, signal);
  return signals;
}

// After a call that does not wait: lets in the stops that came meanwhile.
void take_stops() {
  const timespec none{};
  ppoll(nullptr, 0, &none, &stop_note.platform.waiting);
}

// See Stop. The run waits in one place, here, as ninja's subprocess loop
// does: from catch_stop_signals on, the stop signals are blocked but inside
// this ppoll, which lets them in with the mask the program started with. A
// stop that came before the wait ends it at once and one that comes during
// it ends it, never one that lands between a look at the note and a wait
// that would not see it. No call made with them blocked can wait: a live
// input, an output and a console that can stall are read and written only
// as far as they go at once (see never_block and own_console), since what
// the wait saw may be gone by the call (a terminal flushes what was typed
// at Ctrl+C, another reader takes the bytes, another writer fills the
// pipe). The drain's deadline is the wait's timeout: there is no timer.
// Returns what ppoll does: 1 when `fd` is ready, 0 once `until` has
// passed, -1 on a stop (EINTR) or a failure.
int wait_for(int fd, short events, Clock::time_point until) {
  timespec left{};
  const timespec *timeout = nullptr;
  if (until != Clock::time_point::max()) {
    const auto rest = std::max(until - Clock::now(), Clock::duration::zero());
    const auto seconds = std::chrono::floor<std::chrono::seconds>(rest);
    left.tv_sec = static_cast<time_t>(seconds.count());
    left.tv_nsec = static_cast<long>(
        std::chrono::ceil<std::chrono::nanoseconds>(rest - seconds).count());
    timeout = &left;
  }
  pollfd ready{fd, events, 0};
  const int seen =
      ppoll(&ready, 1, timeout, &stop_note.platform.waiting);
  // A wait that finds its descriptor ready returns with the mask put back
  // and a stop that came meanwhile still pending: an input that is always
  // ready (/dev/zero, a pipe that a fast writer keeps full) would never let
  // one in. It is let in now, and the run stops at the block it reads.
  if (seen > 0) take_stops();
  return seen;
}

// A live input's read takes what has arrived, once the wait has seen it:
// a stop noted by then ends the run with nothing more read. Bytes that are
// gone by the read send it back to the wait. Either way a read that
// returns bytes returns all of them, and the handler only notes the stop:
// the bytes are numbered, written and echoed before the run ends. Nothing
// is translated, and so no byte is ever kept pending.
std::ptrdiff_t read_live(std::FILE *in, char *to, std::size_t size,
                         int & /*pending*/) {
  const int fd = fileno(in);
  for (;;) {
    if (noted_signal() != 0) return -1;
    if (wait_for(fd, POLLIN, Clock::time_point::max()) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    const ssize_t got = read(fd, to, size);
    if (got >= 0 || (errno != EAGAIN && errno != EINTR)) return got;
  }
}

// A stream that is already ahead of the copy (a fast pipe) need not be
// flushed after every read: its records still leave in whole blocks.
bool more_at_hand(std::FILE *in) {
  pollfd ready{fileno(in), POLLIN, 0};
  return poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
}

// Nothing is translated (a build that makes the Windows records for the
// tests reads files as Windows does), and the blocks are read straight into
// the copy's buffer: a buffer of the stream's own would only be one more
// allocation and page for the run.
void read_as_stored(std::FILE *in) { std::setvbuf(in, nullptr, _IONBF, 0); }
// A file's read does not wait; the stops that came during it are taken
// in as it returns, so that its block is the run's last.
std::size_t read_file_block(std::FILE *in, char *to, std::size_t size) {
  std::size_t got = 0;
  if constexpr (dos_text) {
    got = read_dos_text(in, to, size);
  } else {
    got = std::fread(to, 1, size, in);
  }
  take_stops();
  return got;
}

extern "C" void on_stop_signal(int signal) { note_stop(signal); }

// How the console is written (StopPlatform::console_way). As it stands:
// until the stop is caught, and a file or a device that is no terminal
// (/dev/null) at any time, neither of which makes a write wait for a
// reader; opening another descriptor would cost more than a small copy's
// console output. Through a descriptor
// of the program's own that does not wait (descriptor 1's open file is
// shared with the shell, whose flags must not change), opened again
// through /proc. A socket, which cannot be opened so, by calls that do
// not wait. Where neither can be had (no /proc, a pipe or a terminal of
// another user's), once the wait has seen it take bytes, no more than a
// pipe then takes whole (PIPE_BUF): only another writer of that pipe, or
// a terminal that takes less, can then hold the write.
constexpr int console_as_it_stands = 0;
constexpr int console_own = 1;
constexpr int console_socket = 2;
constexpr int console_measured = 3;

void own_console(StopPlatform &stop) {
  stop.console_way = console_as_it_stands;
  stop.console = 1;
  struct stat st {};
  const int flags = fcntl(1, F_GETFL);
  // A closed console, a read-only /dev/null in its place, stays so.
  if (fstat(1, &st) != 0 || flags < 0 || (flags & O_ACCMODE) == O_RDONLY ||
      !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode)))
    return;
  if (S_ISSOCK(st.st_mode)) {
    stop.console_way = console_socket;
    return;
  }
  if (S_ISCHR(st.st_mode) && isatty(1) == 0) return;
  stop.console_way = console_measured;
  // Opened again, /dev/ptmx would be a new terminal's master.
  if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(5, 2)) return;
  const int own =
      open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat same {};
  if (own >= 0 && fstat(own, &same) == 0 && same.st_dev == st.st_dev &&
      same.st_ino == st.st_ino) {
    stop.console_way = console_own;
    stop.console = own;
  } else if (own >= 0) {
    close(own);
  }
}

// A signal ignored when the program started (nohup, a background job
// without job control) stays ignored. No SA_RESTART: the wait returns at
// the signal, and the run stops. The signals are caught only once both
// files are open: until then, their default action ends the run at once,
// and holds nothing. One blocked when the program started stays blocked.
bool ignored_at_start(int signal) {
  struct sigaction was {};
  return sigaction(signal, nullptr, &was) == 0 && was.sa_handler == SIG_IGN;
}

void catch_stop_signals() {
  StopPlatform &stop = stop_note.platform;
  const sigset_t stops = stop_set();
  pthread_sigmask(SIG_BLOCK, &stops, &stop.waiting);
  struct sigaction action {};
  action.sa_mask = stops;
  action.sa_handler = on_stop_signal;
  for (const int signal : stop_signals)
    if (!ignored_at_start(signal)) sigaction(signal, &action, nullptr);
  own_console(stop);
}

void release_stop_signals() {
  StopPlatform &stop = stop_note.platform;
  if (stop.console_way == console_own) close(stop.console);
  stop.console_way = console_as_it_stands;
  stop.console = 1;
  pthread_sigmask(SIG_SETMASK, &stop.waiting, nullptr);
}

void end_by_signal(int signal) {
  std::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(signal);
}

// Once a stop has come, the console is not waited for: the echo, or a
// message, ends where the console takes no more at once.
std::ptrdiff_t write_console(const char *from, std::size_t size,
                             char /*before*/) {
  const StopPlatform &stop = stop_note.platform;
  if (stop.console_way == console_as_it_stands) return write(1, from, size);
  for (bool ready = stop.console_way != console_measured;;) {
    ssize_t put = -1;
    errno = EAGAIN;
    if (stop.console_way == console_socket)
      put = send(1, from, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    else if (stop.console_way == console_own)
      put = write(stop.console, from, size);
    else if (ready)
      put = write(1, from, std::min<std::size_t>(size, PIPE_BUF));
    if (put >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return put;
    if (noted_signal() != 0) {
      errno = EINTR;
      return -1;
    }
    const int seen = wait_for(stop.console, POLLOUT, Clock::time_point::max());
    if (seen < 0 && errno != EINTR) return -1;
    ready = seen > 0;
  }
}
// A regular file is written as it stands, a block in one write. A stream
// that can stall is written without waiting (see never_block): a write
// moves what the output takes, and when it takes nothing the wait ends at
// the output, a stop, or `until`. A write that moved some bytes, and a
// wait that ended without the output, are interrupted writes, which may go
// on (see write_bytes).
std::size_t write_file(std::FILE *file, const char *from, std::size_t size,
                       Clock::time_point until) {
  for (;;) {
    const std::size_t put = std::fwrite(from, 1, size, file);
    if (put == size) return put;
    // An interrupted write of a file makes no wait of its own: the stop
    // that interrupted it is let in here.
    if (errno == EINTR) take_stops();
    if (put > 0 || errno != EAGAIN) return put;
    std::clearerr(file);
    // Room seen only once `until` has come is too late: a terminal can make
    // room for its writer without waking it, after it has woken it.
    const int seen = wait_for(fileno(file), POLLOUT, until);
    if (seen < 0 && errno != EINTR) return 0;
    if (seen <= 0 || Clock::now() >= until) {
      errno = EINTR;
      return 0;
    }
  }
}
bool write_interrupted() { return errno == EINTR || errno == EAGAIN; }
bool reader_gone() { return errno == EPIPE; }
// The last `bytes` written to a regular file are taken off it again: its
// end is where the write left the descriptor's offset (after >> too). A
// pipe or a device keeps what it took.
bool cut_file(std::FILE *file, std::size_t bytes) {
  const int fd = fileno(file);
  if (identify(fd).kind != kind_file) return false;
  const off_t end = lseek(fd, 0, SEEK_CUR);
  return end >= 0 && static_cast<std::uintmax_t>(end) >= bytes &&
         ftruncate(fd, end - static_cast<off_t>(bytes)) == 0;
}

#endif

// Buffers that are not filled before they are used cost only the pages
// their bytes take. GCC 10's library and libc++ 14, which older systems
// build with, lack C++20's std::make_unique_for_overwrite: an array made by
// a plain new[] is left unfilled the same way.
#if defined(__cpp_lib_smart_ptr_for_overwrite)
using std::make_unique_for_overwrite;
#else
template <typename T>
std::unique_ptr<T> make_unique_for_overwrite(std::size_t size) {
  return std::unique_ptr<T>(new std::remove_extent_t<T>[size]);
}
#endif

// Whether the output is standard output's own file, named as /dev/stdout or
// /proc/self/fd/1, or named again after > or >>.
bool is_console_file(const FileId &output) {
  const FileId console = identify(1);
  return output.kind == kind_file && console.kind == kind_file &&
         output.volume == console.volume && output.index == console.index;
}

// Opens the output, and empties it only once it is known not to be the
// input, nor written by another run: an output that is the input under
// another spelling, or through a hard or symbolic link, would be destroyed,
// and so would the copy that another run is writing. An output that is the
// console's own file is written through the console's descriptor, so that
// records and console bytes land one after the other and none over
// another, and is not emptied: the shell has emptied it already (>), or
// means it to grow (>>). `locked` then keeps the output as opened by its
// name, and with it the lock, until the run is over; `claim` keeps the
// rest of the claim (see lock_output). Returns the message of a refusal, or
// nullptr with `out` open.
const char *open_output(const arg_char *path, const FileId &input, File &out,
                        File &locked, File &claim) {
  const char *const cannot = "Error! Fall create %s.\n";
  const int fd = open_unemptied(path);
  if (fd < 0) return cannot;
  File named{write_stream(fd), &std::fclose};
  if (!named) {
    close_descriptor(fd);
    return cannot;
  }
  const FileId output = identify(fd);
  // Neither the same file nor another one, as far as anyone can tell.
  if (output.kind == kind_unknown) return cannot;
  if (may_be_same(input, output)) return "Error! Same file %s.\n";
  if (output.kind == kind_file) {
    if (!lock_output(fd, claim)) return cannot;
    if (is_console_file(output)) {
      out.reset(console_stream());
      locked = std::move(named);
      return out ? nullptr : cannot;
    }
    if (!empty_file(fd)) return cannot;
  } else {
    never_block(fd);
  }
  out = std::move(named);
  return nullptr;
}

// Reports a file that cannot be used, before the copy begins. A console
// that is a file another run writes is told nothing: the message would land
// in that run's copy (`rowquill missing.txt x.num >> all.txt` while another
// run writes all.txt), where its records would then overwrite it. The
// status alone tells the refusal then.
int refuse(const char *format, const arg_char *path) {
  if (written_by_another_run(1)) return 1;
  int console = console_open;
  say(console, format, console_name(path).c_str());
  finish_console(console);
  return 1;
}

// -1 for an option that is not one: the caller then prints nothing.
int display_mode(const arg_char *opt) {
  if (opt[0] != '-' && opt[0] != '/') return -1;
  switch (opt[1]) {
  case 'a': return 2;
  case 'f': return 1;
  case 'd': return 0;
  default: return -1;
  }
}

// The records the file holds: all that were made, unless a write failed.
std::string held_records(const Count &count, const Records &records) {
  const char *const made = count_text(count);
  if (records.lost == 0) return made;
  return std::to_string(std::strtoull(made, nullptr, 10) - records.lost);
}

// A write failed before the input's end: a stop noted by then (one that
// gave up an output that does not drain) still ends the run.
int stopped_writing(int failed) {
  return failed | write_failed | (noted_signal() != 0 ? stopped : 0);
}

// Numbers every piece of `in` into `records`, echoing the input when asked.
// A regular file is read in whole blocks. Any other input (a pipe, a
// terminal, a device) is live: each read takes what has arrived, and its
// echo and the records of every piece it completes leave before the next
// read can wait, as tee passes a stream on. Nothing received is then lost
// when the run is interrupted. A stop signal ends the copy after the block
// at hand, its last line left out unless it is complete. Returns what
// failed, and whether a stop ended the copy before its input did;
// `line_open` tells whether the echo ends inside a line. Built once for
// each version of the hot loops, which find a chunk's line breaks by
// `breaks_in` (see number_lines).
template <std::uint64_t (*breaks_in)(const char *)>
[[gnu::always_inline]] inline int
number_lines_by(std::FILE *in, bool live, Records &records, Count &count,
                bool echo, int &console, bool &line_open) {
#if defined(ROWQUILL_TELL_VERSION)
  // A build for the tests says which version copies, on standard error.
#if defined(ROWQUILL_AVX2_SCAN)
  std::fputs("avx2\n", stderr);
#else
  std::fputs(breaks_in == line_breaks ? "baseline\n" : "avx2\n", stderr);
#endif
#endif
  // A line that has not ended when a block does is carried to the front of
  // the buffer and completed by the next read. Neither buffer is filled
  // before it is used: a small file touches only the pages its bytes and
  // line ends take. The line ends are those of the bytes just read. One
  // byte more before the text, for the records' look at the byte before a
  // piece (see Block).
  const auto input =
      make_unique_for_overwrite<char[]>(1 + piece_max + read_block + slack);
  input[0] = '\0';
  char *const text = input.get() + 1;
  const auto ends = make_unique_for_overwrite<std::uint32_t[]>(read_block + 4);
  std::size_t carried = 0;
  int failed = 0;
  bool dense = false; // lines of a few bytes on average
  int pending = EOF;  // a byte that a live read keeps for the next
  char echoed = '\0'; // the last byte echoed
  for (bool ended = false; !ended;) {
    char *const fresh = text + carried;
    std::size_t got = 0;
    // A stop noted by the time the read returned ends the run with this
    // block, its last line left out unless it is complete, even when the
    // read found the input's end: the run was stopped before the copy was.
    // A stop after that changes nothing.
    int stop_at_read = 0;
    bool at_end = false;
    if (live) {
      const std::ptrdiff_t n = read_live(in, fresh, read_block, pending);
      stop_at_read = noted_signal();
      if (n < 0 && stop_at_read == 0) failed |= read_failed;
      got = n > 0 ? static_cast<std::size_t>(n) : 0;
      at_end = n <= 0;
    } else {
      got = read_file_block(in, fresh, read_block);
      stop_at_read = noted_signal();
      // A short read means the end of the input or a read error; a library
      // that returned one early would only cost a loop.
      at_end = got < read_block && (std::feof(in) != 0 || std::ferror(in) != 0);
      if (std::ferror(in) != 0) failed |= read_failed;
    }
    ended = at_end && stop_at_read == 0;
    // A file's block read once a stop has come is not echoed: the run ends
    // with it. What a live read took is echoed all the same, as its wait
    // promises.
    if (echo && (live || stop_at_read == 0) && got > 0) {
      print(console, {fresh, got}, echoed);
      echoed = fresh[got - 1];
      line_open = fresh[got - 1] != '\n';
    }
    const std::size_t available = carried + got;
    // The scan runs past `available`: no stale byte there may look like a
    // break. The carried bytes hold none.
    std::memset(text + available, 0, scan_width);
    const Block block{text, carried, available, ended};
    const char *at = nullptr;
    std::size_t breaks = 0;
    if (dense) {
      at = number_dense<breaks_in>(block, records, count, breaks);
    } else {
      breaks = find_line_ends<breaks_in>(
          fresh, got, static_cast<std::uint32_t>(carried), ends.get());
      at = number_block(block, ends.get(), breaks, records, count);
    }
    // One block of input is much like the next.
    dense = got < short_copy * (breaks + 1);
    if (at == nullptr) return stopped_writing(failed);
    carried = available - static_cast<std::size_t>(at - text);
    std::memmove(text, at, carried);
    if ((ended ? stop_at_read : noted_signal()) != 0) {
      failed |= stopped;
      break;
    }
    // Every record of what has arrived is written before the run may wait.
    if (live && !ended && !more_at_hand(in) && !drain_all(records))
      return stopped_writing(failed);
  }
  return drain_all(records) ? failed : failed | write_failed;
}

#if defined(ROWQUILL_AVX2_VERSION)
// The copy with the AVX2 version of the hot loops, which are inlined into
// it and built for AVX2 with it.
ROWQUILL_AVX2_TARGET int number_lines_avx2(std::FILE *in, bool live,
                                           Records &records, Count &count,
                                           bool echo, int &console,
                                           bool &line_open) {
  return number_lines_by<line_breaks_avx2>(in, live, records, count, echo,
                                           console, line_open);
}
#endif

// The copy, in the version of the hot loops that this CPU runs.
int number_lines(std::FILE *in, bool live, Records &records, Count &count,
                 bool echo, int &console, bool &line_open) {
#if defined(ROWQUILL_AVX2_VERSION)
  if (runs_avx2())
    return number_lines_avx2(in, live, records, count, echo, console,
                             line_open);
#endif
  return number_lines_by<line_breaks>(in, live, records, count, echo, console,
                                      line_open);
}

} // namespace

void c_err() {
  int console = console_open;
  print(console, "Error! Strange Command!\n");
}

int shwhelp() {
  int console = console_open;
  print(console,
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
  print(console,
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

int createfile(const arg_char *in_path, const arg_char *out_path, int mode) {
  // Opening may wait (a FIFO without a writer), holding nothing yet.
  File in{open_input(in_path), &std::fclose};
  if (!in) return refuse("Error! No %s.\n", in_path);
  const FileId input = identify(descriptor(in.get()));
  // Linux opens a directory for reading and fails only at the first read.
  // An input whose identity the system cannot tell cannot be told from the
  // output either, nor whether it is a file or a stream.
  if (input.kind == kind_folder || input.kind == kind_unknown)
    return refuse("Error! No %s.\n", in_path);
  File out{nullptr, &std::fclose};
  File locked{nullptr, &std::fclose};
  File claim{nullptr, &std::fclose};
  if (const char *refusal = open_output(out_path, input, out, locked, claim)) {
    // Given back before the refusal is told: the console may be that file.
    locked.reset();
    claim.reset();
    return refuse(refusal, out_path);
  }
  catch_stop_signals();
  // Records leave in whole blocks, written by length: the file's own buffer
  // would only copy them once more.
  std::setvbuf(out.get(), nullptr, _IONBF, 0);
  const bool live = input.kind != kind_file;
  read_as_stored(in.get());
  if (live) never_block(descriptor(in.get()));

  int console = console_open;
  // Touched only as the records fill it.
  const auto buffer =
      make_unique_for_overwrite<char[]>(write_block + chunk_room);
  Records records{out.get(), buffer.get(), buffer.get(), write_block};
  char digits[number_text_size];
  Count count = start_count(digits);
  bool line_open = false;
  int failed = number_lines(in.get(), live, records, count, mode > 0, console,
                            line_open);
  in.reset();
  // A full disk often shows only when the file is closed.
  if (std::fclose(out.release()) != 0) failed |= write_failed;
  locked.reset(); // another run may write the file from now on
  claim.reset();
  // Once a read has found the input's end with no stop noted, the copy is
  // complete: a signal from then on changes neither the report nor the
  // status, and can only end a report that waits on a stalled console.
  const int stopped_by = (failed & stopped) != 0 ? noted_signal() : 0;
  failed &= ~stopped;

  // A run stopped by a signal ends without its report, as an interrupted
  // filter does, but a record that could not be written is still told. A
  // failed write ends the run as a stop does: the report counts the records
  // the file holds, and starts on a line of its own.
  if ((failed & write_failed) != 0 && line_open) print(console, "\n");
  if (stopped_by == 0) {
    if (mode == 2) print(console, "[EOF]\n\n");
    if ((mode & 1) == 0)
      say(console, "Input-file : %s\nOutput-file : %s\nLine(s) : %s\n",
          console_name(in_path).c_str(), console_name(out_path).c_str(),
          held_records(count, records).c_str());
    if ((failed & read_failed) != 0)
      say(console, "Error! Read %s.\n", console_name(in_path).c_str());
  }
  if ((failed & write_failed) != 0)
    say(console, "Error! Write %s.\n", console_name(out_path).c_str());
  const int console_status = finish_console(console);
  release_stop_signals();
  if (stopped_by != 0) end_by_signal(stopped_by);
  return failed != 0 || console_status != 0 ? 1 : 0;
}

// Windows: the wide command line, names as typed (see arg_char).
#if defined(_WIN32)
int wmain(int argc, wchar_t *argv[]) {
#else
int main(int argc, char *argv[]) {
#endif
  set_up_process();
  const int n = argc - 1;
  if (n < 1 || n > 4) {
    c_err();
    return 1;
  }
  const arg_char *a = argv[1];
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
