// Line numbers past eight digits take another path, which only a file of
// 10^8 lines would reach from the command line; here the counter starts
// just below each power of ten and is compared with printf's "%5llu|".
#define main rowquill_main
#include "../src/rowquill101.cpp"
#undef main
#include "reference.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

std::string repeated(const std::string &text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

TEST(Numbering, WidensAtEveryPowerOfTenLikePrintf) {
  unsigned long long start = 10000;
  for (int places = 5; places <= 20; ++places, start *= 10) {
    const unsigned long long from = start - 12;
    char digits[number_text_size] = {};
    std::snprintf(digits, number_digits + 1, "%20llu", from);
    Count count{0, 0, 0, 0, digits};
    show(count, load_bytes(digits + low_at),
         std::max<std::size_t>(number_min_width, std::to_string(from).size()));
    for (unsigned long long n = from + 1; n <= from + 24; ++n) {
      count_up(count);
      char expected[64];
      std::snprintf(expected, sizeof expected, "%5llu|x\n", n);
      // Pieces are copied in fixed steps: the piece's buffer has the slack.
      const char piece[slack] = "x\n";
      for (const bool short_step : {true, false}) {
        char got[64 + slack];
        char *end = short_step ? put_record<short_copy>(got, count, piece, 2)
                               : put_record<slack>(got, count, piece, 2);
        ASSERT_EQ(std::string(got, end), expected) << "after " << from;
      }
    }
    EXPECT_EQ(std::string(count_text(count)), std::to_string(from + 24));
  }
}

// The Windows console's echo makes each line break CR LF, unless it is CR
// LF already, a chunk of 64 bytes at a time and the last few dozen bytes
// one at a time: every line length across the chunks' edges, a block of
// line breaks alone, and the byte before the text, which may be the CR of
// its first line break.
TEST(DosText, EchoMakesEveryLineBreakCrLf) {
  std::vector<std::string> texts = {
      "", "\n", "a", repeated("\n", 300), "\r", "\r\n", "\r\r\n\n\r"};
  for (std::size_t width = 0; width < 140; ++width) {
    const std::string line = std::string(width, 'x') + "\n";
    const int times = static_cast<int>(400 / (width + 1) + 2);
    texts.push_back(repeated(line, times) + "tail");
    const std::string crlf = std::string(width, 'y') + "\r\n";
    texts.push_back(repeated(crlf, times) + repeated(line, 2) + "\r");
  }
  for (const std::string &text : texts)
    for (const char before : {'\0', '\r', '\n'}) {
      std::string want;
      char last = before;
      for (const char c : text) {
        if (c == '\n' && last != '\r') want += '\r';
        want += c;
        last = c;
      }
      std::string got(2 * text.size() + 16, '\0');
      got.resize(with_crlf(text.data(), text.size(), before, got.data()));
      EXPECT_EQ(got, want) << "text " << testing::PrintToString(text)
                           << " after " << int{before};
    }
}

} // namespace

// A write that fails is cut back to a record's bound, found by reading the
// records themselves: whatever the pieces hold (separators, digits, NULs,
// lone CRs), a long line's 511-byte pieces and a last line without a
// break, each offset's last bound is where a record really ends. Records
// made by the plain reference, with a record's CR LF where this build
// makes them.
TEST(RecordBounds, EveryOffsetFindsTheLastWholeRecord) {
  // Joined by appending, not by operator+ on temporaries: GCC 12's
  // link-time optimisation warns, wrongly, of an overflow in those.
  auto joined = [](std::initializer_list<std::string> parts) {
    std::string text;
    for (const std::string &part : parts) text += part;
    return text;
  };
  const std::string inputs[] = {
      "alpha\nbeta\n",
      joined(
          {std::string(2000, 'y'), "\nshort\n", std::string(511, 'z'), "\n"}),
      joined(
          {std::string(1022, '|'), "\n", std::string(510, '\r'), "\n\n\nend"}),
      joined({"    7|    8|\n", std::string(600, '\0'), "\n 9|x"}),
  };
  for (const std::string &input : inputs) {
    std::string text;
    std::vector<std::size_t> bounds = {0};
    rq::for_each_piece(input, [&](long long number, std::string_view piece) {
      const std::string record = rq::record(number, piece);
      text += break_extra != 0 ? rq::with_crlf(record) : record;
      bounds.push_back(text.size());
    });
    const std::size_t held = text.size();
    for (std::size_t to = 0; to <= held; ++to) {
      const std::size_t want =
          *(std::upper_bound(bounds.begin(), bounds.end(), to) - 1);
      for (const std::size_t from : {std::size_t{0}, want}) {
        ASSERT_EQ(last_bound(text.data(), from, to, held), want)
            << "offset " << to << " from " << from;
      }
      const auto after = static_cast<std::size_t>(
          bounds.end() - std::upper_bound(bounds.begin(), bounds.end(), want));
      ASSERT_EQ(records_in(text.data(), want, held), after) << "from " << want;
    }
  }
}

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

// What the process holds: its descriptors, its POSIX timers as the kernel
// lists them (none where it does not), and its blocked signals.
struct Held {
  std::size_t descriptors = 0;
  std::size_t timers = 0;
  std::string blocked;
};

Held held_now() {
  Held held;
  for ([[maybe_unused]] const auto &entry :
       std::filesystem::directory_iterator("/proc/self/fd"))
    ++held.descriptors;
  std::ifstream timers("/proc/self/timers");
  for (std::string line; std::getline(timers, line);)
    if (line.rfind("ID:", 0) == 0) ++held.timers;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0) held.blocked = line;
  return held;
}

// A process that copies many times, as the fuzzers do, holds no more than
// before its first copy: a file and a pipe as the input, the console a
// pipe, which the copy writes through a descriptor of its own.
TEST(ManyCopies, HoldNothingAfterwards) {
  std::string dir = "/tmp/rowquill-unit-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string in = dir + "/in";
  const std::string out = dir + "/out";
  std::ofstream(in) << "alpha\nbeta\n";
  int console[2];
  ASSERT_EQ(pipe2(console, O_CLOEXEC | O_NONBLOCK), 0);
  std::fflush(stdout);
  const int saved = dup(1);
  ASSERT_GE(saved, 0);
  const Held before = held_now();
  dup2(console[1], 1);
  int failed = 0;
  for (int copy = 0; copy < 300; ++copy) {
    int feed[2] = {-1, -1};
    std::string from = in;
    if (copy % 2 == 1) {
      if (pipe2(feed, O_CLOEXEC) != 0 || write(feed[1], "gamma\n", 6) != 6)
        ++failed;
      close(feed[1]);
      from = "/proc/self/fd/" + std::to_string(feed[0]);
    }
    failed += createfile(from.c_str(), out.c_str(), copy % 3);
    if (feed[0] >= 0) close(feed[0]);
    char drained[4096];
    while (read(console[0], drained, sizeof drained) > 0) {
    }
  }
  dup2(saved, 1);
  const Held after = held_now();
  close(saved);
  close(console[0]);
  close(console[1]);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_EQ(after.timers, 0u);
  EXPECT_EQ(after.blocked, before.blocked);
  std::filesystem::remove_all(dir);
}

} // namespace

// This binary is also the program itself, built with the same macros: the
// portable and the CR LF test binaries are the program's portable and CR LF
// versions, which the suite starts by a link of their own name
// (tests/CMakeLists.txt), so that one compile of the source serves both.
// Started by a name other than its own, it is the program.
int main(int argc, char **argv) {
  const std::string called = argc > 0 ? argv[0] : "";
  const std::string name = called.substr(called.find_last_of('/') + 1);
  if (name.rfind("rowquill_unit_tests", 0) != 0)
    return rowquill_main(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
