// The block-at-a-time copy against the plain piece-by-piece reference, on
// inputs built to put line breaks and long lines on every side of a block
// boundary, whatever power-of-two block size the program reads in. Each
// version of the program's loops is run.
#include "support.hpp"

#include <cstdlib>
#include <random>

#include "cpu.hpp"

namespace rq {
namespace {

std::string line_of(std::mt19937 &rng, std::size_t size) {
  static const char alphabet[] = "abc xyz\r\t\0|%\xff";
  std::string s(size, 'a');
  for (auto &c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
  return s + "\n";
}

// Random lines of 0-2000 bytes, many of them at the lengths that matter.
std::string random_lines(std::mt19937 &rng, std::size_t target) {
  static const std::size_t special[] = {0,    1,    509,  510,  511, 512,
                                        1021, 1022, 1023, 1533, 2000};
  std::string s;
  while (s.size() < target) {
    const std::size_t size =
        rng() % 3 == 0 ? special[rng() % std::size(special)] : rng() % 2001;
    s += line_of(rng, size);
  }
  return s;
}

// Lines ending just before, at, and just after each block boundary, and a
// long run crossing it.
std::string around_boundaries(std::mt19937 &rng, std::size_t block,
                              int offset) {
  std::string s;
  for (int k = 1; k <= 3; ++k) {
    const std::size_t edge = block * static_cast<std::size_t>(k);
    while (s.size() + 600 < edge) s += line_of(rng, rng() % 80);
    const std::size_t fill = edge - s.size() + static_cast<std::size_t>(offset);
    s += std::string(fill > 0 ? fill - 1 : 0, 'q') + "\n";
  }
  return s;
}

class Differential : public TempDir {
protected:
  void expect_same_as_reference(const std::string &input,
                                const std::string &label) {
    write_file(path("in"), input);
    const std::string file = numbered(input);
    const long long lines = pieces(input);
    for (const std::string &program : versions()) {
      Launch launch;
      launch.program = program;
      launch.args = {"in", "out", "-a"};
      launch.dir = dir_;
      const Result r = run(launch);
      expect_exact(r, input, file, lines, label + " (" + program + ")");
    }
  }

  void expect_exact(const Result &r, const std::string &input,
                    const std::string &file, long long lines,
                    const std::string &label) {
    EXPECT_EQ(r.status, 0) << label;
    const auto got = read_file(path("out"));
    ASSERT_TRUE(got) << label;
    EXPECT_TRUE(*got == file) << label << ": numbered file differs";
    EXPECT_TRUE(r.out == input + "[EOF]\n\n" + info_block("in", "out", lines))
        << label << ": console differs";
  }
};

TEST_F(Differential, RandomLinesMatchTheReference) {
  std::mt19937 rng(20261222);
  for (int round = 0; round < 6; ++round)
    expect_same_as_reference(random_lines(rng, 700000 + round * 123457),
                             "round " + std::to_string(round));
}

TEST_F(Differential, BlockBoundariesMatchTheReference) {
  std::mt19937 rng(7);
  for (std::size_t block = 4096; block <= (std::size_t{1} << 20); block *= 2)
    for (int offset : {-511, -510, -2, -1, 0, 1, 2, 510, 511})
      expect_same_as_reference(around_boundaries(rng, block, offset),
                               "block " + std::to_string(block) + " offset " +
                                   std::to_string(offset));
}

// Blocks of lines of a few bytes are numbered straight from the scan; a
// long line among them, or one at 510-512 bytes, takes the long path there.
TEST_F(Differential, ShortLinesWithLongOnesAmongThem) {
  std::mt19937 rng(511);
  std::string s;
  while (s.size() < 3000000) {
    const auto pick = rng() % 400;
    const std::size_t size = pick == 0   ? 400 + rng() % 1600
                             : pick == 1 ? 509 + rng() % 4
                                         : rng() % 4;
    s += line_of(rng, size);
  }
  expect_same_as_reference(s, "short lines with long ones");
  s.pop_back(); // and no final line break
  expect_same_as_reference(s, "the same without its last line break");
}

// The input buffer holds the 510 bytes at most that a long line carries
// into the next block, the block, and a little slack for the records'
// copies of fixed size, which read past a piece's end. The most they can
// read past the buffer's last byte is when a one-byte line ends there,
// after a long line carried its most: in the scan loop (a block of long
// lines before) and in the loop for short lines (a block of short ones).
TEST_F(Differential, LineEndingAtTheInputBuffersEdge) {
  for (std::size_t block = 4096; block <= (std::size_t{1} << 20); block *= 2) {
    // The long line leaves 510 bytes uncut at the block's end.
    const std::size_t long_part = (block - 2 - 510) / 511 * 511 + 510;
    const std::string next_block = std::string(block - 2, 'l') + "\n\n";
    expect_same_as_reference(std::string(block - long_part - 1, 'b') + "\n" +
                                 std::string(long_part, 'l') + next_block,
                             "after long lines, block " + std::to_string(block));
    std::string short_lines;
    while (short_lines.size() < block - 510) short_lines += "x\n";
    expect_same_as_reference(short_lines + std::string(510, 'l') + next_block,
                             "after short lines, block " +
                                 std::to_string(block));
  }
}

TEST_F(Differential, ExactBlockSizesAndOneByteMore) {
  for (std::size_t block = 4096; block <= (std::size_t{1} << 20); block *= 2)
    for (std::size_t extra : {0, 1}) {
      expect_same_as_reference(std::string(block + extra, 'z'),
                               "one line of " + std::to_string(block + extra));
      std::string lines;
      while (lines.size() < block + extra) lines += "ab\n";
      lines.resize(block + extra);
      expect_same_as_reference(lines,
                               "short lines, " + std::to_string(block + extra));
    }
}

// Windows text through the program built with the Windows records: lines
// ending in CR LF or LF, their lengths around each 511-byte cut, a lone CR
// at the end of some, runs of short lines among them, and a CR LF at the
// edge of each 64 KiB read; against the plain fold and numbering.
TEST_F(Differential, DosTextMatchesTheReference) {
  std::mt19937 rng(36);
  std::string s;
  while (s.size() < 1500000) {
    const auto pick = rng() % 8;
    const std::size_t size = pick == 0   ? 1018 + rng() % 8
                             : pick <= 2 ? 507 + rng() % 8
                             : pick <= 4 ? rng() % 4
                                         : rng() % 120;
    std::string line = line_of(rng, size);
    line.pop_back();
    if (rng() % 5 == 0) line += '\r';
    s += line + (rng() % 3 == 0 ? "\n" : "\r\n");
  }
  for (std::size_t edge = 65536; edge < s.size(); edge += 65536)
    s.replace(edge - 1, 2, "\r\n");
  for (const std::string tail : {"", "\r", "\x1a"}) {
    const std::string input = s + tail;
    write_file(path("in"), input);
    const std::string file = numbered_dos_text(input);
    const long long lines = pieces(dos_text(input, EOF));
    std::string read = input;
    if (tail[0] == '\x1a') read.pop_back();
    for (const std::string &program : crlf_versions()) {
      Launch launch;
      launch.program = program;
      launch.args = {"in", "out", "-a"};
      launch.dir = dir_;
      expect_exact(run(launch), read, file, lines, program);
    }
  }
}

#if defined(ROWQUILL_TOLD)
// The version of the loops that copies is the one this CPU runs. The
// program built to say it (rowquill_told) makes the same file.
TEST_F(Differential, CopiesWithTheVersionThisCpuRuns) {
  const std::string expected = version_this_cpu_runs();
  const std::string input = "one\ntwo\n" + std::string(3000, 'x') + "\n";
  write_file(path("in"), input);
  const std::string line =
      "cd '" + dir_ + "' && '" + ROWQUILL_TOLD + "' in out -d >console 2>told";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
  EXPECT_EQ(read_file(path("told")), expected + "\n");
  EXPECT_EQ(read_file(path("out")), numbered(input));
}
#endif

} // namespace
} // namespace rq
