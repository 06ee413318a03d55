// Line numbers past eight digits take another path, which only a file of
// 10^8 lines would reach from the command line; here the counter starts
// just below each power of ten and is compared with printf's "%5llu|".
#define main rowquill_main
#include "../src/rowquill101.cpp"
#undef main

#include <gtest/gtest.h>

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

// Windows reads a file as stored and translates its line ends itself, a
// block at a time; what a block's last byte means depends on the next one.
TEST(DosText, LineEndsAndCtrlZAsTheWindowsBuildReadsThem) {
  struct Row {
    std::string block;
    int next; // the byte after the block, EOF at the end of the file
    std::string kept;
  };
  const std::string to_edge(63, 'a');
  const std::string to_second_edge(127, 'a');
  const std::vector<Row> rows = {
      {"one\r\ntw\x1ao\r\nthree\r\n", EOF, "one\ntw\x1ao\nthree\n"},
      {"\x1a\r\nlater\r\n", EOF, "\x1a\nlater\n"},
      {"last\r\n\x1a", EOF, "last\n"},
      {"two\x1a\x1a", EOF, "two\x1a"},
      {"mid\x1a", 'x', "mid\x1a"},
      {"split\r", '\n', "split"},
      {"lone\r", 'x', "lone\r"},
      {"lone at end\r", EOF, "lone at end\r"},
      {"\r\r\n\ra", EOF, "\r\n\ra"},
      {std::string("nul\0\r\n", 6), EOF, std::string("nul\0\n", 5)},
      {"", EOF, ""},
      // The CRs are found 64 bytes at a time: a CR LF across a chunk's
      // edge, a lone CR at one, and lines enough for the copies that move
      // 16 bytes at a time. (The lines up to the edges are named strings:
      // GCC 12's link-time optimisation warns, wrongly, of an overread in
      // a temporary std::string(63, 'a') moved through operator+.)
      {to_edge + "\r\nb", EOF, to_edge + "\nb"},
      {to_edge + "\rb\r\n", EOF, to_edge + "\rb\n"},
      {to_second_edge + "\r", '\n', to_second_edge},
      {repeated("line\r\n", 40), EOF, repeated("line\n", 40)},
      {repeated("a rather longer line of text\r\n", 30) + "\x1a", EOF,
       repeated("a rather longer line of text\n", 30)},
  };
  for (const Row &row : rows) {
    std::string text = row.block;
    text.resize(from_dos_text(text.data(), text.size(), row.next));
    EXPECT_EQ(text, row.kept) << "block " << testing::PrintToString(row.block);
  }
}

// The Windows console's echo makes each line break CR LF, a chunk of 64
// bytes at a time and the last few dozen bytes one at a time: every line
// length across the chunks' edges, and a block of line breaks alone.
TEST(DosText, EchoMakesEveryLineBreakCrLf) {
  std::vector<std::string> texts = {"", "\n", "a", repeated("\n", 300)};
  for (std::size_t width = 0; width < 140; ++width) {
    const std::string line = std::string(width, 'x') + "\n";
    texts.push_back(repeated(line, static_cast<int>(400 / (width + 1) + 2)) +
                    "tail");
  }
  for (const std::string &text : texts) {
    std::string want;
    for (const char c : text) want += c == '\n' ? "\r\n" : std::string(1, c);
    std::string got(2 * text.size() + 16, '\0');
    got.resize(with_crlf(text.data(), text.size(), got.data()));
    EXPECT_EQ(got, want) << "text " << testing::PrintToString(text);
  }
}

} // namespace
