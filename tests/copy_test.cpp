// The numbered copy: what lands in the file and on the console, in each
// display mode, and how every failure ends.
#include "support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <thread>

namespace rq {
namespace {

struct CopyRow {
  std::string name;
  std::string input;
  std::string file; // the numbered copy, written out by hand
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

std::string many_lines(long long n) {
  std::string s;
  for (long long i = 0; i < n; ++i) s += "x\n";
  return s;
}

const std::vector<CopyRow> copy_rows = {
    {"Empty", "", ""},
    {"TwoLines", "alpha\nbeta\n", "    1|alpha\n    2|beta\n"},
    {"NoFinalLineBreak", "alpha\nbeta", "    1|alpha\n    2|beta"},
    {"EmptyLines", "\n\n\n", "    1|\n    2|\n    3|\n"},
    {"CrlfKept", "a\r\nb\r\n\r", "    1|a\r\n    2|b\r\n    3|\r"},
    {"NulBytesKept", std::string("a\0b\n\0\0\n", 7),
     std::string("    1|a\0b\n    2|\0\0\n", 19)},
    {"Line510", repeat('a', 510) + "\n", "    1|" + repeat('a', 510) + "\n"},
    {"Line511", repeat('b', 511) + "\n",
     "    1|" + repeat('b', 511) + "    2|\n"},
    {"Line512", repeat('c', 512) + "\n",
     "    1|" + repeat('c', 511) + "    2|c\n"},
    {"LongLineNoBreak", repeat('d', 1200),
     "    1|" + repeat('d', 511) + "    2|" + repeat('d', 511) + "    3|" +
         repeat('d', 178)},
    {"BinaryBytes", "\xff\xfe\x01\x1b[0m\n\x7f",
     "    1|\xff\xfe\x01\x1b[0m\n    2|\x7f"},
    // Where a long line is cut, with and without its line break: every 511
    // bytes, and a break that falls just past a cut is a record alone.
    {"Line510NoBreak", repeat('a', 510), "    1|" + repeat('a', 510)},
    {"Line511NoBreak", repeat('b', 511), "    1|" + repeat('b', 511)},
    {"Line512NoBreak", repeat('c', 512),
     "    1|" + repeat('c', 511) + "    2|c"},
    {"Line1022", repeat('e', 1022) + "\n",
     "    1|" + repeat('e', 511) + "    2|" + repeat('e', 511) + "    3|\n"},
    {"Line1022NoBreak", repeat('f', 1022),
     "    1|" + repeat('f', 511) + "    2|" + repeat('f', 511)},
    {"Line1023", repeat('g', 1023) + "\n",
     "    1|" + repeat('g', 511) + "    2|" + repeat('g', 511) + "    3|g\n"},
    {"Line1023NoBreak", repeat('h', 1023),
     "    1|" + repeat('h', 511) + "    2|" + repeat('h', 511) + "    3|h"},
    // A CR LF that a cut splits: the CR ends the first record, the LF is
    // the next one's whole text.
    {"CrAsByte511", repeat('i', 510) + "\r\nnext\n",
     "    1|" + repeat('i', 510) + "\r    2|\n    3|next\n"},
    // A NUL is a byte like any other: it neither ends a piece nor moves
    // the cuts.
    {"NulInALongLine", repeat('j', 300) + '\0' + repeat('j', 400) + "\n",
     "    1|" + repeat('j', 300) + '\0' + repeat('j', 210) + "    2|" +
         repeat('j', 190) + "\n"},
};

void PrintTo(const CopyRow &row, std::ostream *os) { *os << row.name; }

struct ModeCase {
  std::string option; // empty: no option at all
  bool echo, marker, info;
};

const std::vector<ModeCase> modes = {{"", false, false, true},
                                     {"-d", false, false, true},
                                     {"-f", true, false, false},
                                     {"-a", true, true, true}};

void PrintTo(const ModeCase &mode, std::ostream *os) {
  *os << "option '" << mode.option << "'";
}

class Copy
    : public TempDir,
      public ::testing::WithParamInterface<std::tuple<CopyRow, ModeCase>> {};

TEST_P(Copy, FileAndConsoleAreExact) {
  const auto &[row, mode] = GetParam();
  write_file(path("in"), row.input);
  std::vector<std::string> args = {"in", "out"};
  if (!mode.option.empty()) args.push_back(mode.option);
  const Result r = rowquill(args);

  std::string console;
  if (mode.echo) console += row.input;
  if (mode.marker) console += "[EOF]\n\n";
  if (mode.info) console += info_block("in", "out", pieces(row.input));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, console);
  EXPECT_EQ(read_file(path("out")), row.file);
  EXPECT_EQ(numbered(row.input), row.file) << "the reference disagrees";
}

INSTANTIATE_TEST_SUITE_P(Table, Copy,
                         ::testing::Combine(::testing::ValuesIn(copy_rows),
                                            ::testing::ValuesIn(modes)),
                         [](const auto &info) {
                           const std::string &o =
                               std::get<1>(info.param).option;
                           return std::get<0>(info.param).name + "_" +
                                  (o.empty() ? std::string("none")
                                             : o.substr(1));
                         });

using CopyFixture = TempDir;

TEST_F(CopyFixture, NumbersWidenPastFiveDigitsAndNeverWrap) {
  write_file(path("in"), many_lines(1000001));
  const Result r = rowquill({"in", "out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, info_block("in", "out", 1000001));
  const auto file = read_file(path("out"));
  ASSERT_TRUE(file);
  for (const char *record :
       {"\n    1|x\n", "\n 9999|x\n10000|x\n", "\n99999|x\n100000|x\n",
        "\n999999|x\n1000000|x\n1000001|x\n"})
    EXPECT_NE(("\n" + *file).find(record), std::string::npos) << record;
  EXPECT_EQ(*file, numbered(many_lines(1000001)));
}

TEST_F(CopyFixture, ExistingOutputIsEmptiedAndRewritten) {
  write_file(path("in"), "new\n");
  write_file(path("out"), repeat('o', 5000));
  EXPECT_EQ(rowquill({"in", "out", "-f"}).status, 0);
  EXPECT_EQ(read_file(path("out")), "    1|new\n");
}

TEST_F(CopyFixture, PathsAreTakenAsTyped) {
  for (const std::string name :
       {"%s %n %d", "with space", "\xff\xfe-not-utf8", "-lead"}) {
    write_file(path(name), "one\n");
    const std::string out = name + ".num";
    const Result r = rowquill({name, out});
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out, info_block(name, out, 1));
    EXPECT_EQ(read_file(path(out)), "    1|one\n");
  }
}

// In the copy form every argument is a name: `-` is a file called so, not
// standard input, and a B that was forgotten leaves the option as the
// output's name.
TEST_F(CopyFixture, DashesAreNamesInTheCopyForm) {
  struct {
    std::string in, out, input;
  } rows[] = {{"-", "dash.num", "from the file called -\n"},
              {"in", "-", "from in\n"},
              {"in", "-a", "from in\n"}};
  write_file(path("-"), "from the file called -\n");
  write_file(path("in"), "from in\n");
  for (const auto &row : rows) {
    const Result r = rowquill({row.in, row.out});
    EXPECT_EQ(r.status, 0) << row.in << " " << row.out;
    EXPECT_EQ(r.out, info_block(row.in, row.out, 1));
    EXPECT_EQ(read_file(path(row.out)), "    1|" + row.input);
  }
}

// ---- Windows text, as the Windows program copies it ----

// A stored CR LF is one line break, kept in its record as it stands; any
// other line break is written CR LF; the 511-byte cut counts a CR LF as one
// byte; a lone CR and a Ctrl+Z inside the file are ordinary bytes, and a
// Ctrl+Z that is the file's last byte is dropped. Run by the program built
// with the Windows records, which reads files as Windows does; the one with
// 100-byte reads puts a CR LF across a read's edge.
const std::vector<CopyRow> dos_text_rows = {
    {"CrlfAndLf", "one\r\ntwo\nthree\r\n",
     "    1|one\r\n    2|two\r\n    3|three\r\n"},
    {"CtrlZInsideKept", "one\r\ntw\x1ao\r\n\x1a\r\nthree\r\n",
     "    1|one\r\n    2|tw\x1ao\r\n    3|\x1a\r\n    4|three\r\n"},
    {"LastCtrlZDropped", "last\r\n\x1a", "    1|last\r\n"},
    {"OnlyTheLastCtrlZ", "two\x1a\x1a", "    1|two\x1a"},
    {"LoneCrKept", "lone\rcr\r", "    1|lone\rcr\r"},
    {"CrBeforeCrlf", "\r\r\n\ra", "    1|\r\r\n    2|\ra"},
    {"NulBeforeCrlf", std::string("nul\0\r\n", 6),
     std::string("    1|nul\0\r\n", 12)},
    {"Crlf509", repeat('a', 509) + "\r\n",
     "    1|" + repeat('a', 509) + "\r\n"},
    // 510 bytes and their CR LF are one piece: the read counts the CR LF as
    // one byte.
    {"Crlf510", repeat('b', 510) + "\r\nnext\r\n",
     "    1|" + repeat('b', 510) + "\r\n    2|next\r\n"},
    {"Crlf511", repeat('c', 511) + "\r\n",
     "    1|" + repeat('c', 511) + "    2|\r\n"},
    {"Crlf1021", repeat('d', 1021) + "\r\n",
     "    1|" + repeat('d', 511) + "    2|" + repeat('d', 510) + "\r\n"},
    {"Crlf1022", repeat('e', 1022) + "\r\n",
     "    1|" + repeat('e', 511) + "    2|" + repeat('e', 511) + "    3|\r\n"},
    // A lone CR is a byte of its own for the cut.
    {"CrAsByte511", repeat('f', 510) + "\r\r\n",
     "    1|" + repeat('f', 510) + "\r    2|\r\n"},
    {"CrAsByte511ThenText", repeat('g', 510) + "\rx\r\n",
     "    1|" + repeat('g', 510) + "\r    2|x\r\n"},
    {"CrAsByte511AtTheEnd", repeat('h', 510) + "\r",
     "    1|" + repeat('h', 510) + "\r"},
    {"CrAsByte512AtTheEnd", repeat('i', 511) + "\r",
     "    1|" + repeat('i', 511) + "    2|\r"},
    // With 100-byte reads, a CR LF across a read's edge, and a piece of 510
    // bytes whose CR ends a read (bytes 89 to 599, the LF at 600).
    {"CrlfAcrossARead", repeat('j', 99) + "\r\n" + repeat('k', 98) + "\r\n",
     "    1|" + repeat('j', 99) + "\r\n    2|" + repeat('k', 98) + "\r\n"},
    {"CtrlZEndingARead", repeat('m', 99) + "\x1az\r\n",
     "    1|" + repeat('m', 99) + "\x1az\r\n"},
    {"LastCtrlZEndingARead", repeat('n', 97) + "\r\n\x1a",
     "    1|" + repeat('n', 97) + "\r\n"},
    {"Crlf510EndingARead", repeat('\n', 89) + repeat('l', 510) + "\r\nx",
     with_crlf(numbered(repeat('\n', 89))) + "   90|" + repeat('l', 510) +
         "\r\n   91|x"},
};

class DosText
    : public TempDir,
      public ::testing::WithParamInterface<std::tuple<CopyRow, std::string>> {};

TEST_P(DosText, FileAndConsoleAreExact) {
  const auto &[row, program] = GetParam();
  write_file(path("in"), row.input);
  Launch launch;
  launch.program = program;
  launch.args = {"in", "out", "-a"};
  launch.dir = dir_;
  const Result r = run(launch);
  // The console shows what was read: a build for Linux shows it as it is.
  std::string read = row.input;
  if (!read.empty() && read.back() == '\x1a') read.pop_back();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            read + "[EOF]\n\n" +
                info_block("in", "out", pieces(dos_text(row.input, EOF))));
  EXPECT_EQ(read_file(path("out")), row.file);
  EXPECT_EQ(numbered_dos_text(row.input), row.file)
      << "the reference disagrees";
}

INSTANTIATE_TEST_SUITE_P(
    Table, DosText,
    ::testing::Combine(::testing::ValuesIn(dos_text_rows),
                       ::testing::ValuesIn(crlf_versions())),
    [](const auto &info) {
      const std::string &program = std::get<1>(info.param);
      return std::get<0>(info.param).name + "_" +
             (program.find("portable") != std::string::npos ? "portable"
                                                            : "native");
    });

// ---- Failures that name a path ----

struct FailRow {
  std::string name;
  std::vector<std::string> args;
  std::string console;
  std::vector<std::string> files_after; // the directory's listing
  std::vector<std::string> wrapper = {}; // strace ..., run before rowquill
};

void PrintTo(const FailRow &row, std::ostream *os) { *os << row.name; }

// rowquill under strace, every status call on `file` failing with EIO, so
// that its identity cannot be had.
std::vector<std::string> unknown_identity(const std::string &file) {
  return under_strace({"-o", "/dev/null", "-P", file, "-e", "trace=%fstat",
                       "-e", "inject=%fstat:error=EIO"});
}

class Refusal : public TempDir, public ::testing::WithParamInterface<FailRow> {
protected:
  void SetUp() override {
    TempDir::SetUp();
    write_file(path("in"), "keep me\n");
    write_file(path("old"), "old\n");
    std::filesystem::create_directory(path("dir"));
    std::filesystem::create_hard_link(path("in"), path("hard"));
    std::filesystem::create_symlink("in", path("soft"));
    // A name that a format would take for directives.
    std::filesystem::create_hard_link(path("in"), path("%s%n"));
  }
};

TEST_P(Refusal, ReportsAndLeavesEveryFileAsItWas) {
  const FailRow &row = GetParam();
  if (!row.wrapper.empty() && !have("strace"))
    GTEST_SKIP() << "strace is not installed";
  auto absolute = [&](const std::vector<std::string> &given) {
    std::vector<std::string> args;
    for (const auto &a : given)
      args.push_back(a.rfind("ABS/", 0) == 0 ? path(a.substr(4)) : a);
    return args;
  };
  std::string console = row.console;
  const auto abs = console.find("ABS/");
  if (abs != std::string::npos) console.replace(abs, 4, dir_ + "/");

  Launch launch;
  launch.args = absolute(row.args);
  launch.wrapper = absolute(row.wrapper);
  launch.dir = dir_;
  const Result r = run(launch);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, console);
  EXPECT_EQ(read_file(path("in")), "keep me\n");
  EXPECT_EQ(read_file(path("old")), "old\n");
  std::vector<std::string> expected = {"%s%n", "dir",  "hard",
                                       "in",   "old", "soft"};
  expected.insert(expected.end(), row.files_after.begin(),
                  row.files_after.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list_dir(dir_), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refusal,
    ::testing::Values(
        FailRow{"MissingInputKeepsOutput",
                {"missing", "old", "-a"},
                "Error! No missing.\n",
                {}},
        FailRow{"MissingInputCreatesNothing",
                {"missing", "new"},
                "Error! No missing.\n",
                {}},
        FailRow{"DirectoryInput", {"dir", "new", "-a"}, "Error! No dir.\n", {}},
        FailRow{"OutputInMissingDir",
                {"in", "nodir/new"},
                "Error! Fall create nodir/new.\n",
                {}},
        FailRow{"OutputIsDirectory",
                {"in", "dir", "-f"},
                "Error! Fall create dir.\n",
                {}},
        FailRow{"SameName", {"in", "in"}, "Error! Same file in.\n", {}},
        FailRow{"SameDotSlash",
                {"in", "./in", "-a"},
                "Error! Same file ./in.\n",
                {}},
        FailRow{
            "SameAbsolute", {"in", "ABS/in"}, "Error! Same file ABS/in.\n", {}},
        FailRow{"SameHardLink", {"in", "hard"}, "Error! Same file hard.\n", {}},
        FailRow{"SameSymlink",
                {"in", "soft", "-f"},
                "Error! Same file soft.\n",
                {}},
        FailRow{"SameSymlinkAsInput",
                {"soft", "in"},
                "Error! Same file in.\n",
                {}},
        // The output's identity unknown: it may be the input, and emptying
        // it would lose that; nor can it be told to be the same file. (glibc's fstat is newfstatat on x86-64, statx
        // or fstat64 elsewhere: strace's %fstat names them all.)
        FailRow{"UnknownIdentityOfAHardLink",
                {"in", "hard", "-a"},
                "Error! Fall create hard.\n",
                {},
                unknown_identity("ABS/hard")},
        FailRow{"UnknownIdentityOfAnotherFile",
                {"in", "old"},
                "Error! Fall create old.\n",
                {},
                unknown_identity("ABS/old")},
        // Paths are arguments to the messages, never their formats.
        FailRow{"FormatLikeMissingInput",
                {"%s%n.txt", "new", "-a"},
                "Error! No %s%n.txt.\n",
                {}},
        FailRow{"FormatLikeSameFile",
                {"in", "%s%n"},
                "Error! Same file %s%n.\n",
                {}},
        FailRow{"FormatLikeOutputThatCannotBeCreated",
                {"in", "%s%n/new", "-f"},
                "Error! Fall create %s%n/new.\n",
                {}},
        // Another run has claimed the output (the name it binds is taken):
        // nothing is emptied.
        FailRow{"OutputWrittenByAnotherRun",
                {"in", "old", "-a"},
                "Error! Fall create old.\n",
                {},
                under_strace({"-o", "/dev/null", "-e", "trace=bind", "-e",
                              "inject=bind:error=EADDRINUSE"})},
        // The input's identity unknown: it may be the output, and it is
        // not known to be a file or a stream. No output is created.
        FailRow{"UnknownIdentityOfTheInput",
                {"in", "new", "-a"},
                "Error! No in.\n",
                {},
                unknown_identity("ABS/in")},
        // In the copy form /v is a path like any other, here one that
        // cannot be created.
        FailRow{"VersionSwitchAsOutputIsAPath",
                {"in", "/v"},
                "Error! Fall create /v.\n",
                {},
                under_strace({"-o", "/dev/null", "-P", "/v", "-e",
                              "trace=openat", "-e",
                              "inject=openat:error=EACCES"})}),
    [](const auto &info) { return info.param.name; });

// ---- One output, one writer ----

// Waits, within a bound, for `done`; whether it came.
template <typename Done> bool within_seconds(int seconds, Done done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// How the caller of the first run locks the output itself, as a cron job
// or a script does to keep its runs apart: none of it is another run's
// claim, so the first run writes. A second run meanwhile is refused all
// the same, whichever way the first run could claim the output.
struct CallerLock {
  std::string name;
  std::vector<std::string> wrapper; // around the first run
  bool lockf = false;                // a process holds lockf on the output
  bool second_apart = false; // the second run in a network namespace of
                             // its own: only the file's lock tells it
};

void PrintTo(const CallerLock &row, std::ostream *os) { *os << row.name; }

// A child that holds lockf(F_LOCK, 0) on `file` (the whole file, to its end
// and past it) until `release` is closed; -1 if it could not. A lock of the
// test's own would go whenever the test closed any descriptor of the file.
pid_t lockf_holder(const std::string &file, int &release) {
  int locked[2], held[2];
  if (pipe(locked) != 0) return -1;
  if (pipe(held) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(locked[0]);
    close(held[1]);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    const char ok = fd >= 0 && lockf(fd, F_LOCK, 0) == 0 ? 'y' : 'n';
    if (write(locked[1], &ok, 1) != 1) _exit(1);
    char c = 0;
    while (read(held[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(locked[1]);
  close(held[0]);
  char ok = 'n';
  const bool told = pid > 0 && read(locked[0], &ok, 1) == 1;
  close(locked[0]);
  release = held[1];
  return told && ok == 'y' ? pid : -1;
}

// The first run numbers a FIFO, which it holds open until the test closes
// it, into `shared`. A second run on `shared` meanwhile is refused, at
// once, and leaves the first's copy whole; a run after the first has ended
// replaces the file as ever.
class OneWriter : public TempDir,
                  public ::testing::WithParamInterface<CallerLock> {};

TEST_P(OneWriter, ASecondRunIsRefusedWhileTheFirstWrites) {
  const CallerLock &row = GetParam();
  if (!row.wrapper.empty() && !have("flock"))
    GTEST_SKIP() << "flock is not installed";
  if (row.second_apart && status_of({"unshare", "-n", "true"}) != 0)
    GTEST_SKIP() << "a network namespace of its own needs root";
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  write_file(path("small"), "small\n");
  int release = -1;
  pid_t holder = -1;
  if (row.lockf) {
    holder = lockf_holder(path("shared"), release);
    ASSERT_GT(holder, 0) << "no lockf lock";
  }
  // Open for reading too, so that the first run's open need not wait for
  // a writer; never inherited, so that the input ends when this closes.
  int feed = open(path("fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(feed, 0);
  auto send = [&feed](std::string_view bytes) {
    return write(feed, bytes.data(), bytes.size()) ==
           static_cast<ssize_t>(bytes.size());
  };
  auto end_input = [&feed] {
    if (feed >= 0) close(feed);
    feed = -1;
  };
  Result first;
  Launch first_launch;
  first_launch.args = {"fifo", "shared", "-d"};
  first_launch.dir = dir_;
  first_launch.wrapper = row.wrapper;
  std::thread first_run([&] { first = run(first_launch); });
  ASSERT_TRUE(send("alpha\n"));
  const bool writing = within_seconds(30, [&] {
    return read_file(path("shared")) == std::optional<std::string>("    1|alpha\n");
  });
  EXPECT_TRUE(writing) << "the first run's record did not come";

  Result second;
  std::atomic<bool> second_ended{false};
  std::thread second_run([&] {
    Launch launch;
    launch.args = {"small", "shared", "-a"};
    launch.dir = dir_;
    if (row.second_apart) launch.wrapper = {"unshare", "-n"};
    second = run(launch);
    second_ended = true;
  });
  const bool at_once = within_seconds(30, [&] { return second_ended.load(); });
  EXPECT_TRUE(at_once) << "the second run waited for the first";
  if (!at_once) end_input();
  second_run.join();
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "Error! Fall create shared.\n");
  EXPECT_EQ(read_file(path("shared")), "    1|alpha\n");

  EXPECT_TRUE(send("beta\n"));
  end_input();
  first_run.join();
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, info_block("fifo", "shared", 2));
  EXPECT_EQ(read_file(path("shared")), "    1|alpha\n    2|beta\n");

  const Result after = rowquill({"small", "shared"});
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.out, info_block("small", "shared", 1));
  EXPECT_EQ(read_file(path("shared")), "    1|small\n");
  if (holder > 0) {
    close(release);
    EXPECT_EQ(wait_child(holder), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OneWriter,
    ::testing::Values(
        CallerLock{"NoLockOfTheCallers", {}},
        CallerLock{"FlockWithoutWaiting", {"flock", "-n", "shared"}},
        CallerLock{"FlockShared", {"flock", "-s", "shared"}},
        CallerLock{"FlockOnADescriptorOfTheShell",
                   {"sh", "-c", "(flock -x 9 && exec \"$@\") 9>>shared",
                    "sh"}},
        CallerLock{"LockfToTheEndAndPast", {}, true},
        CallerLock{"SecondRunInANetworkNamespaceOfItsOwn", {}, false, true}),
    [](const auto &info) { return info.param.name; });

// A run killed as it writes holds nothing after it: its claim goes with
// the process, and the next run writes the output at once, with no file
// left beside it.
using Claim = TempDir;

TEST_F(Claim, GoesWithARunThatIsKilled) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  write_file(path("small"), "small\n");
  const int feed = open(path("fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(feed, 0);
  std::vector<std::string> argv = command(binary());
  argv.insert(argv.end(), {"fifo", "shared", "-d"});
  pid_t pid = start_child(argv, [this] {
    prepare_child();
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0 || chdir(dir_.c_str()) != 0) _exit(126);
  });
  ASSERT_GT(pid, 0);
  EXPECT_EQ(write(feed, "alpha\n", 6), 6);
  const bool writing = within_seconds(30, [&] {
    return read_file(path("shared")) == std::optional<std::string>("    1|alpha\n");
  });
  EXPECT_TRUE(writing) << "the first run's record did not come";
  kill(pid, SIGKILL);
  EXPECT_EQ(wait_child(pid), killed_by(SIGKILL));
  close(feed);

  const Result after = rowquill({"small", "shared", "-d"});
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.out, info_block("small", "shared", 1));
  EXPECT_EQ(read_file(path("shared")), "    1|small\n");
  EXPECT_EQ(list_dir(dir_), (std::vector<std::string>{"fifo", "shared", "small"}));
}

// ---- The console's own file as the output ----

// Standard output is a file, `console`, opened by > or >> as a shell does;
// the output is that same file by another name. Records and console bytes
// land one after another, in the order they were written, and nothing that
// was in the file before >> is lost.
struct ConsoleFileRow {
  std::string output; // as typed
  bool append;        // >> rather than >
};

void PrintTo(const ConsoleFileRow &row, std::ostream *os) {
  *os << row.output << (row.append ? " >> console" : " > console");
}

class ConsoleFile : public TempDir,
                    public ::testing::WithParamInterface<
                        std::tuple<ConsoleFileRow, ModeCase>> {
protected:
  // rowquill `args` with standard output `console`, opened by > or >>.
  Result run_into_console(bool append, std::vector<std::string> args) {
    Launch launch;
    launch.wrapper = {"sh", "-c",
                      append ? "exec \"$@\" >> console" : "exec \"$@\" > console",
                      "sh"};
    launch.dir = dir_;
    launch.args = std::move(args);
    return run(launch);
  }
};

TEST_P(ConsoleFile, RecordsAndConsoleLandInTurn) {
  const auto &[row, mode] = GetParam();
  const std::string input = "alpha\nbeta\n";
  write_file(path("in"), input);
  write_file(path("console"), "old\n");
  std::vector<std::string> args = {"in", row.output};
  if (!mode.option.empty()) args.push_back(mode.option);
  const Result r = run_into_console(row.append, args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  std::string file = row.append ? "old\n" : "";
  if (mode.echo) file += input;
  file += "    1|alpha\n    2|beta\n";
  if (mode.marker) file += "[EOF]\n\n";
  if (mode.info) file += info_block("in", row.output, 2);
  EXPECT_EQ(read_file(path("console")), file);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConsoleFile,
    ::testing::Combine(
        ::testing::Values(ConsoleFileRow{"/dev/stdout", false},
                          ConsoleFileRow{"/dev/stdout", true},
                          ConsoleFileRow{"/proc/self/fd/1", false},
                          ConsoleFileRow{"/proc/self/fd/1", true},
                          ConsoleFileRow{"console", false},
                          ConsoleFileRow{"console", true}),
        ::testing::ValuesIn(modes)),
    [](const auto &info) {
      const ConsoleFileRow &row = std::get<0>(info.param);
      std::string name = row.output == "console" ? "SameName"
                         : row.output == "/dev/stdout" ? "DevStdout"
                                                       : "ProcSelfFd1";
      const std::string &o = std::get<1>(info.param).option;
      return name + (row.append ? "_Appended_" : "_") +
             (o.empty() ? std::string("none") : o.substr(1));
    });

// An input of many blocks: the records leave in blocks of their own
// between the echo's, and none lands over another.
TEST_F(ConsoleFile, ALargeCopyKeepsEveryByte) {
  std::string input;
  for (int i = 0; i < 100000; ++i) input += "line " + std::to_string(i) + "\n";
  write_file(path("in"), input);
  const std::string records = numbered(input);
  const std::string report =
      "[EOF]\n\n" + info_block("in", "/dev/stdout", pieces(input));
  for (const bool append : {false, true}) {
    write_file(path("console"), "old\n");
    Result r = run_into_console(append, {"in", "/dev/stdout", "-d"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(path("console")) ==
                (append ? "old\n" : "") + records +
                    info_block("in", "/dev/stdout", pieces(input)));
    write_file(path("console"), "old\n");
    r = run_into_console(append, {"in", "/dev/stdout", "-a"});
    EXPECT_EQ(r.status, 0);
    const std::string file = read_file(path("console")).value_or("");
    const std::string before = append ? "old\n" : "";
    EXPECT_EQ(file.size(),
              before.size() + input.size() + records.size() + report.size());
    EXPECT_EQ(file.compare(0, before.size() + 64, before + input.substr(0, 64)),
              0)
        << "the echo comes first";
    ASSERT_GE(file.size(), report.size());
    EXPECT_EQ(file.substr(file.size() - report.size()), report);
  }
}

// A pipe as standard output takes the output through its own open, as
// ever: the echo, then the records.
TEST_F(ConsoleFile, APipeAsStandardOutputStillWorks) {
  write_file(path("in"), "alpha\nbeta\n");
  const Result r = rowquill({"in", "/dev/stdout", "-f"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "alpha\nbeta\n    1|alpha\n    2|beta\n");
}

// ---- Files on file systems of their own ----

// Two folders A and B get file systems (tmpfs) in a mount namespace of the
// row's own; the input is A/in, "keep me\n", and the output is in B, made
// empty beforehand. Whether they are one file is for the device and the
// inode number together to tell.
struct MountRow {
  std::string name;
  std::string mounts; // shell commands; "$A" and "$B" are the folders
  std::string out;    // the output's name in B
  bool same;          // the output is the input: refused
};

void PrintTo(const MountRow &row, std::ostream *os) { *os << row.name; }

class Mounted : public TempDir,
                public ::testing::WithParamInterface<MountRow> {};

TEST_P(Mounted, OneFileOnlyWhenDeviceAndInodeAgree) {
  const MountRow &row = GetParam();
  const std::string a = path("a"), b = path("b"), out = b + "/" + row.out;
  std::filesystem::create_directory(a);
  std::filesystem::create_directory(b);
  if (!can_mount_tmpfs(a)) GTEST_SKIP() << "mounting a tmpfs needs root";
  // The files as they stand after the run are copied out of the namespace.
  // The program's own words (its emulator's too) come last.
  const std::string script =
      "A=$1 B=$2 out=$3 saved=$4; shift 4; " + row.mounts +
      " || exit 99; printf 'keep me\\n' > \"$A/in\"; touch \"$out\"; "
      "[ \"$(stat -c %i \"$A/in\")\" = \"$(stat -c %i \"$out\")\" ] || exit 98; "
      "\"$@\" \"$A/in\" \"$out\"; rc=$?; cp \"$A/in\" \"$saved/in.after\"; "
      "cp \"$out\" \"$saved/out.after\"; exit $rc";
  Launch launch;
  launch.wrapper = {"unshare", "-m", "sh", "-c", script, "sh", a, b, out, dir_};
  const Result r = run(launch);
  if (r.status == 99) GTEST_SKIP() << "no tmpfs mount here";
  if (r.status == 98)
    GTEST_SKIP() << "the two files did not get the same inode number here";
  EXPECT_EQ(read_file(path("in.after")), "keep me\n");
  if (row.same) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error! Same file " + out + ".\n");
  } else {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, info_block(a + "/in", out, 1));
    EXPECT_EQ(read_file(path("out.after")), "    1|keep me\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Mounted,
    ::testing::Values(
        // The first file made on a fresh tmpfs gets the same inode number
        // as on any other.
        MountRow{"SameInodeNumberOnTwoFileSystems",
                 "mount -t tmpfs tmpfs \"$A\" && mount -t tmpfs tmpfs \"$B\"",
                 "out", false},
        MountRow{"SameFileThroughABindMount",
                 "mount -t tmpfs tmpfs \"$A\" && mount --bind \"$A\" \"$B\"",
                 "in", true}),
    [](const auto &info) { return info.param.name; });

TEST(DevNull, AsInputAndOutputIsAnEmptyCopy) {
  const Result r = run_args({"/dev/null", "/dev/null", "-a"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[EOF]\n\n" + info_block("/dev/null", "/dev/null", 0));
}

// ---- Write errors: the file cannot take the copy ----

using WriteError = TempDir;

TEST_F(WriteError, DevFullFailsAfterTheModesOwnReport) {
  const std::string input = "alpha\nbeta\n";
  const std::string in = path("in");
  write_file(in, input);
  struct {
    std::string option, console;
  } rows[] = {
      // The count is of the records the file holds: none.
      {"-d", info_block(in, "/dev/full", 0) + "Error! Write /dev/full.\n"},
      {"-f", input + "Error! Write /dev/full.\n"},
      {"-a", input + "[EOF]\n\n" + info_block(in, "/dev/full", 0) +
                 "Error! Write /dev/full.\n"},
  };
  for (const auto &row : rows) {
    const Result r = run_args({in, "/dev/full", row.option});
    EXPECT_EQ(r.status, 1) << row.option;
    EXPECT_EQ(r.out, row.console) << row.option;
  }
}

// ---- The console cannot cost the user the file ----

struct ConsoleRow {
  std::string name;
  std::vector<std::string> args;
  Console console;
  bool ignore_sigpipe;
  bool close_stdin;
  int status;
};

void PrintTo(const ConsoleRow &row, std::ostream *os) { *os << row.name; }

class ConsoleFault : public TempDir,
                     public ::testing::WithParamInterface<ConsoleRow> {};

TEST_P(ConsoleFault, FileIsCompleteAndStatusAsDecided) {
  const ConsoleRow &row = GetParam();
  if (row.console == Console::closed) {
    const std::string trouble = closed_console_trouble(row.close_stdin);
    if (!trouble.empty()) GTEST_SKIP() << trouble;
  }
  std::string input;
  for (int i = 0; i < 200000; ++i) input += "line " + std::to_string(i) + "\n";
  write_file(path("in"), input);
  Launch launch;
  launch.args = row.args;
  launch.dir = dir_;
  launch.console = row.console;
  launch.ignore_sigpipe = row.ignore_sigpipe;
  launch.close_stdin = row.close_stdin;
  const Result r = run(launch);
  EXPECT_EQ(r.status, row.status);
  EXPECT_EQ(read_file(path("out")), numbered(input));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConsoleFault,
    ::testing::Values(
        ConsoleRow{"PipeClosedEarly",
                   {"in", "out", "-f"},
                   Console::closed_early,
                   false,
                   false,
                   0},
        ConsoleRow{"PipeClosedEarlySigpipeIgnored",
                   {"in", "out", "-a"},
                   Console::closed_early,
                   true,
                   false,
                   0},
        ConsoleRow{
            "ConsoleFull", {"in", "out", "-a"}, Console::full, false, false, 1},
        ConsoleRow{"ConsoleFullInfoOnly",
                   {"in", "out"},
                   Console::full,
                   false,
                   false,
                   1},
        ConsoleRow{"ConsoleClosed",
                   {"in", "out", "-f"},
                   Console::closed,
                   false,
                   false,
                   1},
        ConsoleRow{"ConsoleAndStdinClosed",
                   {"in", "out", "-d"},
                   Console::closed,
                   false,
                   true,
                   1},
        // The input and the file take the lowest free descriptors: the
        // echo must not follow descriptor 1 into the file.
        ConsoleRow{"ConsoleAndStdinClosedEchoOnly",
                   {"in", "out", "-f"},
                   Console::closed,
                   false,
                   true,
                   1},
        ConsoleRow{"ConsoleAndStdinClosedEchoAll",
                   {"in", "out", "-a"},
                   Console::closed,
                   false,
                   true,
                   1}),
    [](const auto &info) { return info.param.name; });

TEST(ConsoleFault, ScreensReportAFullConsoleButNotAClosedPipe) {
  for (const char *screen : {"/h", "/v"}) {
    EXPECT_EQ(run_args({screen}, Console::full).status, 1) << screen;
    EXPECT_EQ(run_args({screen}, Console::closed_early).status, 0) << screen;
  }
  const std::string trouble = closed_console_trouble(false);
  if (!trouble.empty()) GTEST_SKIP() << trouble;
  for (const char *screen : {"/h", "/v"})
    EXPECT_EQ(run_args({screen}, Console::closed).status, 1) << screen;
}

} // namespace
} // namespace rq
