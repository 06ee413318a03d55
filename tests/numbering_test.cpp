// Line numbers past eight digits take another path, which only a file of
// 10^8 lines would reach from the command line; here the counter starts
// just below each power of ten and is compared with printf's "%5llu|".
#define main rowquill_main
#include "../src/rowquill101.cpp"
#undef main

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Numbering, WidensAtEveryPowerOfTenLikePrintf) {
  unsigned long long start = 10000;
  for (int places = 5; places <= 20; ++places, start *= 10) {
    const unsigned long long from = start - 12;
    char digits[number_text_size] = {};
    std::snprintf(digits, number_digits + 1, "%20llu", from);
    Count count{
        load_bytes(digits + low_at),
        std::max<std::size_t>(number_min_width, std::to_string(from).size()),
        digits};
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

} // namespace
