// Faults produced for real: I/O errors injected by strace, a full file
// system, a file size limit, an ordinary user's rights, hostile inputs. In
// every row rowquill must end with the status and the last console line
// stated, and its file must hold a numbered copy of a prefix of the input:
// nothing invented, nothing out of order.
#include "support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

namespace rq {
namespace {

std::string lines_input(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "record number " + std::to_string(i) + "\n";
  return s;
}

// The file is the numbered copy of some prefix of `input`: the prefix ends
// where a record ends, the last record possibly cut short.
void expect_numbered_prefix(const std::string &file, const std::string &input) {
  const std::string whole = numbered(input);
  EXPECT_EQ(whole.compare(0, file.size(), file), 0)
      << "the file is not a prefix of the numbered copy";
}

// How many whole records of the numbered copy of `input` fit in `size`.
long long whole_records(std::size_t size, std::string_view input) {
  const std::vector<std::size_t> ends = record_ends(input);
  return std::upper_bound(ends.begin(), ends.end(), size) - ends.begin();
}

// The count the information block gives.
long long reported_lines(const std::string &out) {
  const auto at = out.rfind("Line(s) : ");
  return at == std::string::npos ? -1 : std::stoll(out.substr(at + 10));
}

// How many whole records of the numbered copy of `input` the file is,
// exactly: -1 when it is anything else (a record cut short included).
long long whole_records_of(const std::string &file, std::string_view input) {
  if (file.empty()) return 0;
  const std::vector<std::size_t> ends = record_ends(input);
  const auto end = std::lower_bound(ends.begin(), ends.end(), file.size());
  if (end == ends.end() || *end != file.size() ||
      numbered(input).compare(0, file.size(), file) != 0)
    return -1;
  return end - ends.begin() + 1;
}

// Which of the `syscall` calls on `watched` moves byte `offset` of the
// bytes those calls move, counted from 1, as a clean run of `launch` under
// strace (logging to `log`) makes them: a fault injected there falls on
// the bytes chosen, whatever blocks the program reads or writes in.
int call_moving(Launch launch, const std::string &watched,
                const std::string &syscall, std::size_t offset,
                const std::string &log) {
  launch.wrapper =
      under_strace({"-f", "-o", log, "-P", watched, "-e", "trace=" + syscall});
  run(launch);
  std::ifstream lines(log);
  int call = 0;
  std::size_t moved = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto result = line.rfind(") = ");
    if (line.find(syscall + "(") == std::string::npos ||
        result == std::string::npos)
      continue;
    ++call;
    const long long bytes = std::atoll(line.c_str() + result + 4);
    if (bytes > 0) moved += static_cast<std::size_t>(bytes);
    if (moved > offset) break;
  }
  std::remove(log.c_str());
  return call;
}

// strace's when= for a row's `when`: "middle" or "last" are the call that
// moves the middle or the last byte (of the input for a read, of the file
// for a write), found by call_moving; any other is taken as it stands (a
// "1+" from the first call on). A "+" after either: that call and every
// one after it.
std::string when_for(const std::string &when, std::size_t size,
                     const std::function<int(std::size_t)> &moving) {
  const std::string at = when.substr(0, when.find('+'));
  const std::string then = when.substr(at.size());
  if (at == "middle") return std::to_string(moving(size / 2)) + then;
  if (at == "last") return std::to_string(moving(size - 1)) + then;
  return when;
}

struct Injection {
  std::string name;
  std::string target; // "in" or "out": the path strace watches
  std::string syscall;
  std::string error;
  std::string when;    // as when_for takes it
  std::string message; // "Read" or "Write"
};

void PrintTo(const Injection &row, std::ostream *os) { *os << row.name; }

class Injected : public TempDir,
                 public ::testing::WithParamInterface<Injection> {
protected:
  std::vector<std::string> strace(const std::string &watched,
                                  const std::string &syscall,
                                  const std::string &inject) {
    return under_strace({"-f", "-o", "/dev/null", "-P", watched, "-e",
                         "trace=" + syscall, "-e", "inject=" + inject});
  }
};

TEST_P(Injected, FailsWithItsMessageLastAndKeepsAPrefix) {
  if (!have("strace")) GTEST_SKIP() << "strace is not installed";
  const Injection &row = GetParam();
  const std::string input = lines_input(120000); // a couple of MiB
  const std::string in = path("in"), out = path("out");
  write_file(in, input);
  const std::string watched = row.target == "in" ? in : out;
  Launch launch;
  launch.args = {in, out, "-a"};
  const std::size_t moved =
      row.target == "in" ? input.size() : numbered(input).size();
  const std::string when = when_for(row.when, moved, [&](std::size_t offset) {
    return call_moving(launch, watched, row.syscall, offset, path("calls.log"));
  });
  launch.wrapper =
      strace(watched, row.syscall,
             row.syscall + ":error=" + row.error + ":when=" + when);
  const Result r = run(launch);

  EXPECT_EQ(r.status, 1);
  const std::string failed = row.message == "Read" ? in : out;
  EXPECT_EQ(last_line(r.out), "Error! " + row.message + " " + failed + ".\n");
  const auto file = read_file(out);
  ASSERT_TRUE(file);
  expect_numbered_prefix(*file, input);
  const auto marker = r.out.find("[EOF]\n\n");
  ASSERT_NE(marker, std::string::npos);
  std::string echoed = r.out.substr(0, marker);
  if (row.message == "Write" && input.compare(0, echoed.size(), echoed) != 0 &&
      !echoed.empty() && echoed.back() == '\n') {
    // An echo that ends inside a line, and the line break that puts the
    // report on a line of its own.
    echoed.pop_back();
    EXPECT_NE(echoed.back(), '\n');
  }
  EXPECT_EQ(input.compare(0, echoed.size(), echoed), 0) << "echo is a prefix";
  EXPECT_GE(reported_lines(r.out), whole_records(file->size(), input))
      << "the count covers every record in the file";
  if (row.message == "Write") {
    // A write that failed leaves whole records, and the count is theirs.
    EXPECT_EQ(whole_records_of(*file, input), reported_lines(r.out));
  }
  if (row.message == "Read") {
    // Everything that was read is numbered and in the file, and counted.
    EXPECT_EQ(*file, numbered(echoed));
    EXPECT_EQ(r.out.substr(marker), "[EOF]\n\n" +
                                        info_block(in, out, pieces(echoed)) +
                                        "Error! Read " + in + ".\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Injected,
    ::testing::Values(
        Injection{"ReadErrorAtFirstRead", "in", "read", "EIO", "1+", "Read"},
        Injection{"ReadErrorMidFile", "in", "read", "EIO", "middle+", "Read"},
        Injection{"ReadErrorAtLastBlock", "in", "read", "EIO", "last", "Read"},
        Injection{"WriteErrorAtFirstWrite", "out", "write", "ENOSPC", "1+",
                  "Write"},
        Injection{"WriteErrorMidFile", "out", "write", "ENOSPC", "middle+",
                  "Write"},
        Injection{"WriteErrorOnlyOnce", "out", "write", "EIO", "middle",
                  "Write"},
        Injection{"CloseErrorOnly", "out", "close", "EIO", "1", "Write"}),
    [](const auto &info) { return info.param.name; });

// Lines of many lengths: now and then one of several pieces, so that the
// file can end inside a line's 511-byte piece as well as at a line break.
std::string mixed_input(int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += i % 97 == 0 ? std::string(700 + i % 1400, 'x') + "\n"
                     : "line " + std::to_string(i) + "\n";
  return s;
}

// Lines of one byte or none: the copy of such input numbers them on a path
// of its own.
std::string short_input(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += i % 3 == 0 ? "\n" : "ab\n";
  return s;
}

// A write that fails ends the run as a stop does: the file is whole
// records, nothing cut short, and the report, which counts exactly those,
// starts on a line of its own after the echo; then the write error, status
// 1. Each row: how the output fails, the input, the option.
struct WriteFault {
  std::string name;
  std::string how;   // "tmpfs SIZE", "ulimit BLOCKS" (SIGXFSZ as it comes),
                     // "full" (/dev/full), "strace INJECTION" on the file's
                     // writes, its when= as when_for takes it
  std::string input; // "mixed", "short", "long": one line of 3 MiB
  std::string option;
};

void PrintTo(const WriteFault &row, std::ostream *os) { *os << row.name; }

class WriteFailure : public TempDir,
                     public ::testing::WithParamInterface<WriteFault> {};

TEST_P(WriteFailure, EndsAtAWholeRecordAndCountsIt) {
  const WriteFault &row = GetParam();
  const std::string input = row.input == "mixed"   ? mixed_input(60000)
                            : row.input == "short" ? short_input(400000)
                                                   : std::string(3 << 20, 'y') +
                                                         "\n";
  write_file(path("in"), input);
  const std::string kind = row.how.substr(0, row.how.find(' '));
  const std::string arg = row.how.substr(row.how.find(' ') + 1);
  Launch launch;
  launch.dir = dir_;
  std::string out = "out";
  if (kind == "tmpfs") {
    std::filesystem::create_directory(path("mnt"));
    if (!can_mount_tmpfs(path("mnt")))
      GTEST_SKIP() << "mounting a tmpfs needs root";
    // The program's words come last; the file is copied out before the
    // mount goes.
    launch.wrapper = {"unshare", "-m", "sh", "-c",
                      "mount -t tmpfs -o size=" + arg +
                          " tmpfs mnt || exit 99; \"$@\"; rc=$?; "
                          "cat mnt/out > out; exit $rc",
                      "sh"};
    out = "mnt/out";
  } else if (kind == "ulimit") {
    // The limit's signal as the shell leaves it: its default action.
    launch.wrapper = {"sh", "-c", "ulimit -f " + arg + "; exec \"$@\"", "sh"};
  } else if (kind == "full") {
    out = "/dev/full";
  } else {
    if (!have("strace")) GTEST_SKIP() << "strace is not installed";
    out = path("out");
  }
  launch.args = {"in", out};
  if (!row.option.empty()) launch.args.push_back(row.option);
  if (kind == "strace") {
    const auto when = arg.find("when=") + 5;
    const std::string inject =
        arg.substr(0, when) +
        when_for(arg.substr(when), numbered(input).size(),
                 [&](std::size_t offset) {
                   return call_moving(launch, out, "write", offset,
                                      path("calls.log"));
                 });
    launch.wrapper = under_strace({"-o", "/dev/null", "-P", out, "-e",
                                   "trace=write", "-e", "inject=" + inject});
  }
  const Result r = run(launch);
  if (r.status == 99) GTEST_SKIP() << "no tmpfs mount here";

  EXPECT_EQ(r.status, 1);
  long long records = 0;
  if (kind != "full") {
    const auto file = read_file(path("out"));
    ASSERT_TRUE(file);
    records = whole_records_of(*file, input);
    ASSERT_GE(records, 0) << "the file of " << file->size()
                          << " bytes is not whole records of the copy";
    EXPECT_LT(records, pieces(input)) << "the fault never came";
  }
  // The echo, a prefix of the input, then the report on a line of its own.
  std::string tail = row.option == "-a" ? "[EOF]\n\n" : "";
  if (row.option != "-f") tail += info_block("in", out, records);
  tail += "Error! Write " + out + ".\n";
  ASSERT_GE(r.out.size(), tail.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  std::string echo = r.out.substr(0, r.out.size() - tail.size());
  if (row.option == "-d" || row.option.empty()) {
    EXPECT_EQ(echo, "");
  } else if (!echo.empty()) {
    ASSERT_EQ(echo.back(), '\n') << "the report follows the echo directly";
    if (input.compare(0, echo.size(), echo) != 0) {
      echo.pop_back(); // the echo ends inside a line
      EXPECT_NE(echo.back(), '\n');
    }
    EXPECT_EQ(input.compare(0, echo.size(), echo), 0) << "echo is a prefix";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteFailure,
    ::testing::Values(
        WriteFault{"FullFileSystem", "tmpfs 64k", "mixed", "-d"},
        WriteFault{"FullFileSystemShowingAll", "tmpfs 300k", "mixed", "-a"},
        WriteFault{"FullFileSystemShowingContents", "tmpfs 1m", "mixed", "-f"},
        WriteFault{"FullFileSystemInALongLine", "tmpfs 200k", "long", "-a"},
        // Full inside a long line's record in a later block: cut back from
        // that block's first record bound.
        WriteFault{"FullFileSystemInALongLineAfterABlock", "tmpfs 300k", "long",
                   "-d"},
        WriteFault{"FullFileSystemWithShortLines", "tmpfs 132k", "short", "-a"},
        WriteFault{"FullFileSystemWithShortLinesAlone", "tmpfs 100k", "short",
                   ""},
        WriteFault{"FileSizeLimit", "ulimit 100", "mixed", "-a"},
        WriteFault{"FileSizeLimitAtTheInformation", "ulimit 100", "mixed",
                   "-d"},
        WriteFault{"FileSizeLimitInALongLine", "ulimit 300", "long", "-d"},
        WriteFault{"FileSizeLimitInALongLineAfterABlock", "ulimit 600", "long",
                   "-d"},
        // The first record is larger than the limit: the file is emptied.
        WriteFault{"FileSizeLimitBelowTheFirstRecord", "ulimit 1", "long",
                   "-d"},
        WriteFault{"FileSizeLimitWithShortLines", "ulimit 700", "short", "-a"},
        WriteFault{"DevFull", "full", "mixed", "-a"},
        WriteFault{"DevFullAtTheInformation", "full", "mixed", "-d"},
        WriteFault{"NoSpaceMidFile", "strace write:error=ENOSPC:when=middle+",
                   "mixed", "-a"},
        WriteFault{"FileTooLargeMidLine",
                   "strace write:error=EFBIG:when=middle+", "long", "-d"},
        WriteFault{"IoErrorAtTheFirstBlock", "strace write:error=EIO:when=1+",
                   "short", "-a"}),
    [](const auto &info) { return info.param.name; });

using Fault = TempDir;

// A file system without record locks (the lock call fails for its own
// reasons, not because another run holds one), or a sandbox without
// sockets, takes the run's claim in the other way alone: the copy
// completes. (The output's first fcntl is the stream's, which asks for its
// flags; the lock's come after it.)
TEST_F(Fault, OutputWithoutLocksOrSocketsIsWritten) {
  if (!have("strace")) GTEST_SKIP() << "strace is not installed";
  const std::string input = lines_input(1000);
  write_file(path("in"), input);
  const std::vector<std::vector<std::string>> faults = {
      {"-P", path("out"), "-e", "trace=fcntl", "-e",
       "inject=fcntl:error=ENOLCK:when=2+"},
      {"-P", path("out"), "-e", "trace=fcntl", "-e",
       "inject=fcntl:error=EOPNOTSUPP:when=2+"},
      {"-P", path("out"), "-e", "trace=fcntl", "-e",
       "inject=fcntl:error=EINVAL:when=2+"},
      {"-e", "trace=socket", "-e", "inject=socket:error=EACCES"}};
  for (const auto &fault : faults) {
    write_file(path("out"), "old\n");
    std::vector<std::string> options = {"-o", "/dev/null"};
    options.insert(options.end(), fault.begin(), fault.end());
    Launch launch;
    launch.args = {path("in"), path("out"), "-d"};
    launch.wrapper = under_strace(options);
    const Result r = run(launch);
    EXPECT_EQ(r.status, 0) << fault.back();
    EXPECT_EQ(r.out, info_block(path("in"), path("out"), 1000)) << fault.back();
    EXPECT_TRUE(read_file(path("out")) == numbered(input)) << fault.back();
  }
}

// Two runs started together on one output, again and again: whichever
// comes second while the other writes is refused, and the file is always
// one run's whole copy, never a mix of both.
TEST_F(Fault, TwoRunsStartedTogetherLeaveOneWholeCopy) {
  const std::string inputs[2] = {lines_input(400000), lines_input(3000)};
  const std::string copies[2] = {numbered(inputs[0]), numbered(inputs[1])};
  write_file(path("big"), inputs[0]);
  write_file(path("small"), inputs[1]);
  // How long the first run takes alone, on this machine and build: a
  // quick one is over before a second one that waits a fixed 10 ms starts.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(rowquill({"big", "shared", "-d"}).status, 0);
  const auto alone = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count();
  std::mt19937 rng(29);
  int refused = 0;
  // At least 20 attempts, and more until one run has met the other: on a
  // loaded machine most pairs may miss each other.
  for (int attempt = 0; attempt < 20 || (refused == 0 && attempt < 400);
       ++attempt) {
    std::filesystem::remove(path("shared"));
    // The second starts after the first within one and a half times that,
    // at random: now before the first has its lock, now while it writes,
    // now after it has ended.
    const auto delay = std::chrono::microseconds(
        rng() % static_cast<std::uint64_t>(alone * 3 / 2 + 1));
    Result big;
    std::thread first([&] { big = rowquill({"big", "shared", "-d"}); });
    std::this_thread::sleep_for(delay);
    const Result small = rowquill({"small", "shared", "-d"});
    first.join();
    const std::string refusal = "Error! Fall create shared.\n";
    EXPECT_TRUE(big.status == 0 || small.status == 0) << attempt;
    EXPECT_TRUE(big.status == 0 || big.out == refusal) << big.out;
    EXPECT_TRUE(small.status == 0 || small.out == refusal) << small.out;
    const auto file = read_file(path("shared"));
    ASSERT_TRUE(file);
    if (small.status != 0) {
      EXPECT_TRUE(*file == copies[0]) << attempt;
    }
    if (big.status != 0) {
      EXPECT_TRUE(*file == copies[1]) << attempt;
    }
    EXPECT_TRUE(*file == copies[0] || *file == copies[1])
        << "attempt " << attempt << ": a file of " << file->size()
        << " bytes, neither run's copy";
    refused += (big.status != 0) + (small.status != 0);
  }
  EXPECT_GT(refused, 0) << "no run ever met the other";
}

// While one run writes the file that is its console too (named again, or
// as /dev/stdout, after >>), it holds that file's claim: a run that names
// the file is refused, and a run refused for any reason whose console is
// that very file says nothing there, or its message would land in the
// other run's copy and be overwritten by its records. The first run's file
// stays whole. A console that is another file on the same file system is
// not the output, and is told.
TEST_F(Fault, ARunBesideOneThatWritesItsConsolesFile) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  write_file(path("small"), "x\n");
  auto appending = [&](std::vector<std::string> args, const char *console) {
    Launch launch;
    launch.dir = dir_;
    launch.wrapper = {"sh", "-c", std::string("exec \"$@\" >> ") + console,
                      "sh"};
    launch.args = std::move(args);
    return launch;
  };
  for (const std::string named : {"all.txt", "/dev/stdout"}) {
    SCOPED_TRACE("the first run writes " + named);
    write_file(path("all.txt"), "");
    Result first;
    std::thread running(
        [&] { first = run(appending({"fifo", named, "-d"}, "all.txt")); });
    const int feed = open(path("fifo").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    ASSERT_EQ(write(feed, "a\n", 2), 2);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (read_file(path("all.txt")) != numbered("a\n") &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(read_file(path("all.txt")), numbered("a\n"));

    for (const std::string &output : {std::string("all.txt"),
                                      std::string("/dev/stdout")}) {
      const Result quiet = run(appending({"small", output, "-d"}, "all.txt"));
      EXPECT_EQ(quiet.status, 1) << output;
      EXPECT_EQ(quiet.out, "") << output;
    }
    // Refused for what it names, its console that file: not a word there.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"missing", "out", "-d"},
          std::vector<std::string>{"small", "small", "-a"}}) {
      const Result quiet = run(appending(args, "all.txt"));
      EXPECT_EQ(quiet.status, 1) << args[0] << " " << args[1];
    }
    const Result told = rowquill({"small", "all.txt", "-d"});
    EXPECT_EQ(told.status, 1);
    EXPECT_EQ(told.out, "Error! Fall create all.txt.\n");

    ASSERT_EQ(write(feed, "b\n", 2), 2);
    close(feed);
    running.join();
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(read_file(path("all.txt")),
              numbered("a\nb\n") + info_block("fifo", named, 2));
  }
  const Result apart = run(appending({"small", "out", "-d"}, "log"));
  EXPECT_EQ(apart.status, 0);
  EXPECT_EQ(read_file(path("out")), numbered("x\n"));
  EXPECT_EQ(read_file(path("log")), info_block("small", "out", 1));
  // A refusal on a console that is a file no run writes is told there.
  const Result refused = run(appending({"missing", "out", "-d"}, "log"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(read_file(path("log")),
            info_block("small", "out", 1) + "Error! No missing.\n");
}

TEST_F(Fault, FullSmallFileSystem) {
  const std::string input = lines_input(20000);
  const std::string in = path("in"), mnt = path("mnt");
  write_file(in, input);
  std::filesystem::create_directory(mnt);
  if (!can_mount_tmpfs(mnt)) GTEST_SKIP() << "mounting a tmpfs needs root";
  // The program's own words (its emulator's too) come last.
  const std::string script =
      "mnt=$1 in=$2 copy=$3; shift 3; "
      "mount -t tmpfs -o size=64k tmpfs \"$mnt\" || exit 99; "
      "\"$@\" \"$in\" \"$mnt/out\" -d; rc=$?; "
      "cat \"$mnt/out\" > \"$copy\"; exit $rc";
  Launch launch;
  launch.wrapper = {"unshare", "-m", "sh", "-c", script,
                    "sh",      mnt,  in,   path("copy")};
  const Result r = run(launch);
  if (r.status == 99) GTEST_SKIP() << "no tmpfs mount here";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(last_line(r.out), "Error! Write " + mnt + "/out.\n");
  const auto file = read_file(path("copy"));
  ASSERT_TRUE(file);
  EXPECT_GT(file->size(), 0u);
  EXPECT_LE(file->size(), 64u * 1024);
  expect_numbered_prefix(*file, input);
}

TEST_F(Fault, FileSizeLimitWithSigxfszIgnored) {
  const std::string input = lines_input(20000);
  write_file(path("in"), input);
  Launch launch;
  launch.wrapper = {"sh", "-c", "ulimit -f 64; trap '' XFSZ; exec \"$@\"",
                    "sh"};
  launch.dir = dir_;
  launch.args = {"in", "out", "-a"};
  const Result r = run(launch);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(last_line(r.out), "Error! Write out.\n");
  const auto file = read_file(path("out"));
  ASSERT_TRUE(file);
  // Cut back from the limit to the last whole record.
  EXPECT_LE(file->size(), 64u * 512);
  EXPECT_GT(file->size(), 64u * 512 - 30);
  EXPECT_EQ(whole_records_of(*file, input), reported_lines(r.out));
}

// Files past 2 GiB, sparse so that they take no room. Where file offsets
// are 32 bits by default (32-bit Linux), every stat of them fails unless
// the program asks for 64: the input would be refused as possibly being the
// output, and an old output could not be replaced.
TEST_F(Fault, FilesPastTwoGiB) {
  const std::uintmax_t past = std::uintmax_t{3} << 30;
  write_file(path("in"), "");
  std::filesystem::resize_file(path("in"), past);
  // The copy of such an input stops where any would, at a file size limit.
  Launch launch;
  launch.wrapper = {"sh", "-c", "ulimit -f 64; trap '' XFSZ; exec \"$@\"",
                    "sh"};
  launch.dir = dir_;
  launch.args = {"in", "out", "-d"};
  Result r = run(launch);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(last_line(r.out), "Error! Write out.\n");
  auto file = read_file(path("out"));
  ASSERT_TRUE(file);
  // Records of NULs, cut back from the limit to the last whole one.
  const std::string nuls(1 << 16, '\0');
  EXPECT_EQ(whole_records_of(*file, nuls), whole_records(64u * 512, nuls));

  // Such an old output is emptied and rewritten.
  write_file(path("small"), "a\n");
  std::filesystem::resize_file(path("out"), past);
  r = rowquill({"small", "out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, info_block("small", "out", 1));
  ASSERT_EQ(std::filesystem::file_size(path("out")), 8u) << "not emptied";
  EXPECT_EQ(read_file(path("out")), "    1|a\n");
}

TEST_F(Fault, OrdinaryUserCannotReadOrCreate) {
  if (!have("setpriv")) GTEST_SKIP() << "setpriv is not installed";
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534",
                                           "--regid=65534", "--clear-groups"};
  // The switch must be real (fakeroot's root only pretends to make it),
  // and nobody must be able to start the program: not so in a folder that
  // others may not enter, where an emulator ends with status 1.
  std::vector<std::string> as_nobody = nobody;
  as_nobody.insert(as_nobody.end(),
                   {"grep", "-q", "^Uid:[[:space:]]*65534[[:space:]]",
                    "/proc/self/status"});
  if (status_of(as_nobody) != 0)
    GTEST_SKIP() << "cannot really become user nobody here (needs root)";
  Launch version;
  version.wrapper = nobody;
  version.args = {"/v"};
  if (run(version).status != 0)
    GTEST_SKIP() << "nobody cannot run the program here";
  std::filesystem::permissions(dir_, std::filesystem::perms::all);
  write_file(path("secret"), "hidden\n");
  std::filesystem::permissions(path("secret"), std::filesystem::perms::none);
  write_file(path("open"), "visible\n");
  std::filesystem::permissions(path("open"),
                               std::filesystem::perms::owner_all |
                                   std::filesystem::perms::others_read);
  std::filesystem::create_directory(path("locked"));
  std::filesystem::permissions(path("locked"),
                               std::filesystem::perms::owner_all |
                                   std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec);
  // The denials themselves must be in force: under fakeroot a mode of 000
  // is only noted, and the file stays readable for the real user, who may
  // be nobody.
  std::vector<std::string> read_secret = nobody;
  read_secret.insert(read_secret.end(), {"cat", path("secret")});
  if (status_of(read_secret) == 0)
    GTEST_SKIP() << "nobody can read a file of mode 000 here (fakeroot?)";
  std::vector<std::string> create_locked = nobody;
  create_locked.insert(create_locked.end(),
                       {"sh", "-c", ": >\"$1\"", "sh", path("locked/probe")});
  if (status_of(create_locked) == 0)
    GTEST_SKIP() << "nobody can create a file in a folder closed to others "
                    "here (fakeroot?)";
  struct {
    std::vector<std::string> args;
    std::string console;
  } rows[] = {
      {{"secret", "copy"}, "Error! No secret.\n"},
      {{"open", "locked/copy", "-a"}, "Error! Fall create locked/copy.\n"},
  };
  for (const auto &row : rows) {
    Launch launch;
    launch.wrapper = nobody;
    launch.args = row.args;
    launch.dir = dir_;
    const Result r = run(launch);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, row.console);
  }
  EXPECT_FALSE(std::filesystem::exists(path("copy")));
  EXPECT_FALSE(std::filesystem::exists(path("locked/copy")));
}

// ---- Hostile inputs ----

TEST_F(Fault, RandomBinaryDataIsCopiedExactly) {
  std::mt19937 rng(99);
  std::string input(3 << 20, '\0');
  for (auto &c : input) c = static_cast<char>(rng());
  write_file(path("in"), input);
  const Result r = rowquill({"in", "out", "-f"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == input);
  EXPECT_TRUE(read_file(path("out")) == numbered(input));
}

TEST_F(Fault, FifoInputIsReadToItsEnd) {
  const std::string input = lines_input(50000);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  std::thread writer([&] {
    std::ofstream fifo(path("fifo"), std::ios::binary);
    fifo.write(input.data(), static_cast<std::streamsize>(input.size()));
  });
  const Result r = rowquill({"fifo", "out"});
  writer.join();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, info_block("fifo", "out", pieces(input)));
  EXPECT_TRUE(read_file(path("out")) == numbered(input));
}

// A live input that fails mid-stream ends as a file does: what was read is
// echoed, numbered and counted, and the read error is the last line.
TEST_F(Fault, ReadErrorOnALiveInput) {
  if (!have("strace")) GTEST_SKIP() << "strace is not installed";
  const std::string input = lines_input(50000);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  // The writer's pipe breaks when rowquill stops reading.
  const auto saved = std::signal(SIGPIPE, SIG_IGN);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    {
      std::ofstream fifo(path("fifo"), std::ios::binary);
      fifo.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    written = true;
  });
  // The first read takes what the writer has sent so far; every read after
  // it fails.
  Launch launch;
  launch.args = {path("fifo"), path("out"), "-a"};
  launch.wrapper =
      under_strace({"-o", "/dev/null", "-P", path("fifo"), "-e", "trace=read",
                    "-e", "inject=read:error=EIO:when=2+"});
  const Result r = run(launch);
  // Whatever the writer has yet to write, or to open, is taken and dropped.
  const int rest = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rest, 0);
  for (char dropped[1 << 16]; !written;)
    if (read(rest, dropped, sizeof dropped) <= 0) std::this_thread::yield();
  writer.join();
  close(rest);
  std::signal(SIGPIPE, saved);

  EXPECT_EQ(r.status, 1);
  const auto marker = r.out.find("[EOF]\n\n");
  ASSERT_NE(marker, std::string::npos);
  const std::string echoed = r.out.substr(0, marker);
  EXPECT_FALSE(echoed.empty());
  EXPECT_EQ(input.compare(0, echoed.size(), echoed), 0) << "echo is a prefix";
  EXPECT_TRUE(read_file(path("out")) == numbered(echoed));
  EXPECT_EQ(r.out.substr(marker),
            "[EOF]\n\n" +
                info_block(path("fifo"), path("out"), pieces(echoed)) +
                "Error! Read " + path("fifo") + ".\n");
}

// The file system is written in whole blocks at aligned offsets: every
// write but the last is of one size, a power of two, and the bytes add up.
TEST_F(Fault, RecordsLeaveInWholeAlignedBlocks) {
  if (!have("strace")) GTEST_SKIP() << "strace is not installed";
  const std::string input = lines_input(150000);
  write_file(path("in"), input);
  Launch launch;
  launch.args = {path("in"), path("out")};
  launch.wrapper = under_strace(
      {"-o", path("writes.log"), "-P", path("out"), "-e", "trace=write"});
  ASSERT_EQ(run(launch).status, 0);
  std::vector<long long> sizes;
  std::ifstream log(path("writes.log"));
  for (std::string line; std::getline(log, line);)
    if (line.rfind("write(", 0) == 0)
      sizes.push_back(std::stoll(line.substr(line.rfind('=') + 1)));
  const std::string expected = numbered(input);
  ASSERT_GE(sizes.size(), 3u);
  const long long block = sizes.front();
  EXPECT_EQ(block & (block - 1), 0) << block << " is not a power of two";
  long long total = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (i + 1 < sizes.size()) {
      EXPECT_EQ(sizes[i], block) << "write " << i;
    }
    total += sizes[i];
  }
  EXPECT_LE(sizes.back(), block);
  EXPECT_EQ(total, static_cast<long long>(expected.size()));
  EXPECT_TRUE(read_file(path("out")) == expected);
}

// A live input writes out what it holds before it waits, a record or two;
// the blocks that follow still end at aligned offsets, so every whole
// block written after that starts at a multiple of its size.
TEST_F(Fault, LiveRecordsLeaveInAlignedBlocksAfterAWait) {
  if (!have("strace")) GTEST_SKIP() << "strace is not installed";
  const std::string first = "first line\n", rest = lines_input(150000);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  const auto saved = std::signal(SIGPIPE, SIG_IGN);
  std::thread writer([&] {
    const int fd = open(path("fifo").c_str(), O_WRONLY);
    if (fd < 0) return;
    auto put = [fd](const std::string &bytes) {
      for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
    };
    put(first);
    // The rest only once the first record is in the file: the copy has
    // written out what it held and waits.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_file(path("out")) != numbered(first) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    put(rest);
    close(fd);
  });
  Launch launch;
  launch.args = {path("fifo"), path("out")};
  launch.wrapper = under_strace(
      {"-o", path("writes.log"), "-P", path("out"), "-e", "trace=write"});
  const Result r = run(launch);
  writer.join();
  std::signal(SIGPIPE, saved);
  ASSERT_EQ(r.status, 0);
  const std::string expected = numbered(first + rest);
  EXPECT_TRUE(read_file(path("out")) == expected);

  // The file is written from its start, in order: each write's offset is
  // the sum of those before it.
  std::vector<long long> sizes;
  std::ifstream log(path("writes.log"));
  for (std::string line; std::getline(log, line);)
    if (line.rfind("write(", 0) == 0)
      sizes.push_back(std::stoll(line.substr(line.rfind('=') + 1)));
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_EQ(sizes.front(), static_cast<long long>(numbered(first).size()))
      << "the first record leaves alone, before the wait";
  const long long block = *std::max_element(sizes.begin(), sizes.end());
  EXPECT_EQ(block & (block - 1), 0) << block << " is not a power of two";
  long long offset = 0, whole_blocks = 0;
  for (std::size_t i = 0; i < sizes.size(); offset += sizes[i++]) {
    if (sizes[i] != block) continue;
    ++whole_blocks;
    EXPECT_EQ(offset % block, 0) << "write " << i << " starts at " << offset;
  }
  EXPECT_GE(whole_blocks, 2);
  EXPECT_EQ(offset, static_cast<long long>(expected.size()));
}

TEST_F(Fault, MemoryDoesNotGrowWithALongLine) {
  // Measured by GNU time: a child forked from this test would count the
  // test's own pages in its peak.
  if (access("/usr/bin/time", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/time";
  auto peak_kib = [&](const std::string &in, const std::string &out) {
    Launch launch;
    launch.wrapper = {"/usr/bin/time", "-f", "%M", "-o", path("rss")};
    launch.args = {in, out};
    launch.dir = dir_;
    const Result r = run(launch);
    EXPECT_EQ(r.status, 0) << in;
    return std::stol(read_file(path("rss")).value_or("-1"));
  };
  write_file(path("small"), "a line\n");
  const long small = peak_kib("small", "small.out");
  const std::string input(200 << 20, 'y'); // one line, no line break
  write_file(path("big"), input);
  const long big = peak_kib("big", "big.out");
  std::uintmax_t size = input.size();
  const long long records = pieces(input);
  for (long long n = 1; n <= records; ++n)
    size += std::max<std::size_t>(5, std::to_string(n).size()) + 1;
  EXPECT_EQ(std::filesystem::file_size(path("big.out")), size);
  ASSERT_GT(small, 0);
  EXPECT_LE(big, small + 1024) << "peak RSS grew from " << small << " KiB";
}

// A field of /proc/PID/status or /proc/PID/io.
long proc_field(pid_t pid, const char *file, const std::string &field) {
  std::ifstream lines("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return -1;
}

// Waits until the child has read `bytes` or `limit` has passed; what it has
// read by then.
long read_by(pid_t pid, long bytes, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  long read = proc_field(pid, "io", "rchar:");
  while (read >= 0 && read < bytes &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    read = proc_field(pid, "io", "rchar:");
  }
  return read;
}

TEST_F(Fault, EndlessInputRunsInFixedMemory) {
  // The copy goes to /dev/null: a file would fill the disk in seconds.
  std::vector<std::string> argv = command(binary());
  argv.insert(argv.end(), {"/dev/zero", "/dev/null"});
  const pid_t pid = start_child(argv, [] {});
  const long early_read = read_by(pid, 64L << 20, std::chrono::seconds(30));
  const long early = proc_field(pid, "status", "VmHWM:");
  const long late_read =
      read_by(pid, early_read + (512L << 20), std::chrono::seconds(60));
  const long late = proc_field(pid, "status", "VmHWM:");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_GT(early, 0);
  EXPECT_GE(late_read, early_read + (512L << 20)) << "the copy goes on";
  EXPECT_LE(late, early + 1024) << "peak RSS grew from " << early << " KiB";
}

TEST_F(Fault, PathsLongerThanTheSystemAllows) {
  write_file(path("in"), "x\n");
  const std::string long_name(300, 'n'); // past NAME_MAX
  std::string long_path;
  while (long_path.size() < 5000) long_path += "dir/"; // past PATH_MAX
  long_path += "f";
  struct {
    std::vector<std::string> args;
    std::string console;
  } rows[] = {
      {{long_name, "out"}, "Error! No " + long_name + ".\n"},
      {{long_path, "out"}, "Error! No " + long_path + ".\n"},
      {{"in", long_name}, "Error! Fall create " + long_name + ".\n"},
      {{"in", long_path, "-f"}, "Error! Fall create " + long_path + ".\n"},
  };
  for (const auto &row : rows) {
    const Result r = rowquill(row.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, row.console);
  }
  EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"in"});
}

} // namespace
} // namespace rq
