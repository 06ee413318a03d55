// The command line: which form a run takes, what it prints, its status,
// and whether it touched any file.
#include "support.hpp"

namespace rq {
namespace {

// Holds the exact console texts rowquill must print and a table of command lines, each run against
// the same two files. A parameterized fixture writes a known input and an old output, starts the
// program with one row's arguments, then compares console, status, output file and directory
// listing with that row. Two further tests check the version screen without the fixture, one by
// its layout and one against a separately written character table. The help text ends without a
// line break, and the comparison is exact, so adding one here fails the help rows.
const std::string help_screen =
    "rowquill [A] [B] [opt] [char]\n\n"
    "A : input file\n    /h or /? show help\n    /v show version\n\n"
    "B : Output file (an abbreviation is possible)\n\n"
    "opt : -a The contents of the input file and the information on \n"
    "         an input file are displayed.\n"
    "      -d Only the information on an input file is displayed.\n"
    "      -f Only the contents of the input file are displayed.\n"
    "      (an abbreviation is possible)\n\n"
    "char : Pause line specification (an abbreviation is possible)\n"
    "       Only half width of one character (it cannot be used yet!)";

// 32 two-byte codes and a line break, 65 bytes in all. Kept as hex escapes so the bytes don't
// depend on the encoding of this source file.
const std::string sjis_plea =
    "\x83\x6f\x83\x4f\x82\xa0\x82\xc1\x82\xc4\x82\xe0\x82\xa0\x82\xab"
    "\x82\xe7\x82\xdf\x82\xc4\x82\xad\x82\xbe\x82\xb3\x82\xa2\x81\x42"
    "\x95\xf1\x8d\x90\x82\xb5\x82\xc4\x82\xa2\x82\xbd\x82\xbe\x82\xaf"
    "\x82\xea\x82\xce\x82\xab\x82\xc1\x82\xc6\x81\x45\x81\x45\x81\x45\n";

// Must stay below sjis_plea: strings at namespace scope in one file are constructed in order of
// definition.
const std::string version_screen =
    "rowquill ver1.01\n" + sjis_plea +
    "Copyright (C) 2026 the rowquill developers; free to use, copy and "
    "change, with no warranty.\n";

const std::string strange = "Error! Strange Command!\n";
const std::string input = "alpha\nbeta\n";
const std::string old_output = "old output\n";
// The line number is right-aligned in five columns before the bar, so 1 becomes four spaces and
// the digit.
const std::string copied = "    1|alpha\n    2|beta\n";
// The block repeats the file names as the rows give them, so the rows must use these same relative
// names.
const std::string copied_info = info_block("in.txt", "out.txt", 2);

// The table fills rows by position, so changing the order of the fields means changing each row.
struct Row {
  std::vector<std::string> args;
  std::string console;
  int status;
  std::string output; // out.txt afterwards
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Row's namespace. The
// quotes make an empty argument visible as ''.
void PrintTo(const Row &row, std::ostream *os) {
  *os << "rowquill";
  for (const auto &a : row.args) *os << " '" << a << "'";
}

// TempDir is already a test fixture, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class Dispatch : public TempDir, public ::testing::WithParamInterface<Row> {};

TEST_P(Dispatch, PrintsExitsAndTouchesOnlyWhatItShould) {
  const Row &row = GetParam();
  write_file(path("in.txt"), input);
  // The output starts with known content, so a run that empties it and then fails differs from one
  // that leaves it alone.
  write_file(path("out.txt"), old_output);
  const Result r = rowquill(row.args);
  EXPECT_EQ(r.out, row.console);
  EXPECT_EQ(r.status, row.status);
  EXPECT_EQ(read_file(path("out.txt")), row.output);
  // Catches stray files too, such as a new.txt created by a row that must fail.
  EXPECT_EQ(list_dir(dir_), (std::vector<std::string>{"in.txt", "out.txt"}));
}

const std::string untouched = old_output;

// An option is matched by its first letter after a dash or slash, in lower case: -fast acts as -f,
// while -A is refused. A refused option prints nothing; a wrong argument count or an unknown lone
// switch prints the strange-command line. With -a the echo is followed by the [EOF] marker and the
// information block, with -f it stands alone.
INSTANTIATE_TEST_SUITE_P(
    Table, Dispatch,
    ::testing::Values(
        Row{{}, strange, 1, untouched}, Row{{"/h"}, help_screen, 0, untouched},
        Row{{"/?"}, help_screen, 0, untouched},
        Row{{"/help"}, help_screen, 0, untouched},
        Row{{"/v"}, version_screen, 0, untouched},
        Row{{"/version"}, version_screen, 0, untouched},
        Row{{"/x"}, strange, 1, untouched}, Row{{"/"}, strange, 1, untouched},
        Row{{"/H"}, strange, 1, untouched}, Row{{"-h"}, strange, 1, untouched},
        Row{{"-v"}, strange, 1, untouched}, Row{{""}, strange, 1, untouched},
        Row{{"in.txt"}, strange, 1, untouched},
        Row{{"in.txt", "out.txt"}, copied_info, 0, copied},
        Row{{"in.txt", "out.txt", "-a"},
            input + "[EOF]\n\n" + copied_info,
            0,
            copied},
        Row{{"in.txt", "out.txt", "/all"},
            input + "[EOF]\n\n" + copied_info,
            0,
            copied},
        Row{{"in.txt", "out.txt", "-f"}, input, 0, copied},
        Row{{"in.txt", "out.txt", "-fast"}, input, 0, copied},
        Row{{"in.txt", "out.txt", "/d"}, copied_info, 0, copied},
        Row{{"in.txt", "out.txt", "-detail"}, copied_info, 0, copied},
        Row{{"in.txt", "out.txt", "-a", "#"},
            input + "[EOF]\n\n" + copied_info,
            0,
            copied},
        Row{{"in.txt", "out.txt", "/f", ""}, input, 0, copied},
        Row{{"in.txt", "out.txt", "-x"}, "", 1, untouched},
        Row{{"in.txt", "out.txt", "a"}, "", 1, untouched},
        Row{{"in.txt", "out.txt", "-A"}, "", 1, untouched},
        Row{{"in.txt", "out.txt", "-"}, "", 1, untouched},
        Row{{"in.txt", "out.txt", "/"}, "", 1, untouched},
        Row{{"in.txt", "out.txt", ""}, "", 1, untouched},
        Row{{"in.txt", "out.txt", "-x", "#"}, "", 1, untouched},
        Row{{"in.txt", "out.txt", "-a", "#", "5th"}, strange, 1, untouched},
        Row{{"in.txt", "out.txt", "-a", "#", "5th", "6th"},
            strange,
            1,
            untouched},
        Row{{"/h", "in.txt", "out.txt", "-a", "#", "6th", "7th"},
            strange,
            1,
            untouched},
        // A malformed option is seen before any file is opened: a missing
        // input is not reported, an output not created.
        Row{{"missing.txt", "out.txt", "-x"}, "", 1, untouched},
        Row{{"missing.txt", "new.txt", "-"}, "", 1, untouched},
        Row{{"missing.txt", "new.txt", "/", "#"}, "", 1, untouched},
        Row{{"/h", "out.txt"}, "Error! No /h.\n", 1, untouched},
        // In the copy form a switch or a dash is a name, not standard input.
        Row{{"/v", "out.txt"}, "Error! No /v.\n", 1, untouched},
        Row{{"/v", "out.txt", "-a"}, "Error! No /v.\n", 1, untouched},
        Row{{"-", "out.txt"}, "Error! No -.\n", 1, untouched}));

TEST(Screens, VersionScreenIsThreeLinesWithShiftJisPlea) {
  const Result r = run_args({"/v"});
  ASSERT_EQ(r.status, 0);
  const std::string head = "rowquill ver1.01\n" + sjis_plea;
  // Must be fatal: substr below throws if the output is shorter than head.
  ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
  const std::string notice = r.out.substr(head.size());
  // Without this an empty notice would pass the next check, since find gives npos and size() - 1
  // wraps to the same value.
  ASSERT_GT(notice.size(), 1u);
  EXPECT_EQ(notice.find('\n'), notice.size() - 1) << "one line: " << notice;
  EXPECT_EQ(sjis_plea.size(), 65u);
}

// The plea's Shift_JIS bytes as a table of its characters and their codes
// (JIS X 0208 in Shift_JIS), written out apart from the program's text.
TEST(Screens, VersionPleaIsShiftJisCharacterByCharacter) {
  const struct {
    const char *character; // UTF-8, for the reader
    unsigned code;
  } plea[] = {
      {"バ", 0x836f}, {"グ", 0x834f}, {"あ", 0x82a0}, {"っ", 0x82c1},
      {"て", 0x82c4}, {"も", 0x82e0}, {"あ", 0x82a0}, {"き", 0x82ab},
      {"ら", 0x82e7}, {"め", 0x82df}, {"て", 0x82c4}, {"く", 0x82ad},
      {"だ", 0x82be}, {"さ", 0x82b3}, {"い", 0x82a2}, {"。", 0x8142},
      {"報", 0x95f1}, {"告", 0x8d90}, {"し", 0x82b5}, {"て", 0x82c4},
      {"い", 0x82a2}, {"た", 0x82bd}, {"だ", 0x82be}, {"け", 0x82af},
      {"れ", 0x82ea}, {"ば", 0x82ce}, {"き", 0x82ab}, {"っ", 0x82c1},
      {"と", 0x82c6}, {"・", 0x8145}, {"・", 0x8145}, {"・", 0x8145},
  };
  std::string expected;
  for (const auto &c : plea) {
    // High byte first: 0x836f gives 0x83, then 0x6f.
    expected += static_cast<char>(c.code >> 8);
    expected += static_cast<char>(c.code & 0xff);
  }
  expected += '\n';
  ASSERT_EQ(expected.size(), 65u);
  const Result r = run_args({"/v"});
  ASSERT_EQ(r.status, 0);
  const auto first_break = r.out.find('\n');
  // Were npos let through, adding 1 would wrap to 0 and compare from the start of the output.
  ASSERT_NE(first_break, std::string::npos);
  EXPECT_EQ(r.out.substr(first_break + 1, expected.size()), expected);
}

} // namespace
} // namespace rq
