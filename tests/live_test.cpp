// Input that arrives while rowquill runs: a FIFO fed line by line, a
// terminal typed into. What has arrived must reach the console and its
// completed pieces the file before the program waits for more, not when a
// block fills up or the input ends. Each row sends its bytes a chunk at a
// time and waits (bounded) until the console shows them and the file holds
// their records before it sends the next; a program that holds input back
// fails at the first chunk, after the wait's bound.
//
// Another build can be run against these rows:
//   export ROWQUILL_LIVE_PROGRAM=/path/to/rowquill
//   build/tests/rowquill_tests --gtest_filter='*/Live.*'
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace rq {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine running the sanitizer build, short
// enough that a program which holds its input back fails in seconds.
constexpr auto patience = std::chrono::seconds(10);

std::string program() {
  const char *other = std::getenv("ROWQUILL_LIVE_PROGRAM");
  return other != nullptr && *other != '\0' ? other : binary();
}

enum class Screen {
  pipe,     // the console is a pipe
  terminal, // the console is a pseudo-terminal in raw mode: bytes unchanged
  closed,   // descriptors 0 and 1 both closed
};

enum class Source {
  fifo,     // IN is a FIFO in the test's directory
  terminal, // IN is a pseudo-terminal's slave, canonical mode, no echo
};

struct LiveRow {
  std::string name;
  std::string option; // -a, -f or -d
  Screen screen;
  Source source;
  std::vector<std::string> chunks; // sent one at a time, each waited for
  int signal;                      // 0: the input ends after the last chunk
  int status;                      // exit status, or killed_by(signal)
  // Run under strace with this -e inject=...: on the input's reads, or on
  // the file's writes.
  std::string inject = {};
  std::string last_line = {}; // what a failing run's console ends with
  bool small_blocks = false;  // the build with the smallest blocks
};

void PrintTo(const LiveRow &row, std::ostream *os) { *os << row.name; }

int mode_of(const std::string &option) {
  return option == "-a" ? 2 : option == "-f" ? 1 : 0;
}

// Shown in failure messages: control bytes escaped, long runs cut.
std::string shown(std::string_view bytes) {
  std::string text = "\"";
  for (const unsigned char c : bytes.substr(0, 300)) {
    if (c == '\n')
      text += "\\n";
    else if (c == '\r')
      text += "\\r";
    else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      text += hex;
    } else
      text += static_cast<char>(c);
  }
  text += bytes.size() > 300 ? "\"..." : "\"";
  return text + " (" + std::to_string(bytes.size()) + " bytes)";
}

void set_nonblocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void set_cloexec(int fd) { fcntl(fd, F_SETFD, FD_CLOEXEC); }

class Live : public TempDir, public ::testing::WithParamInterface<LiveRow> {
protected:
  void SetUp() override {
    TempDir::SetUp();
    // A child that died early must fail the row, not kill the test with
    // SIGPIPE at the next write to its FIFO.
    old_sigpipe_ = signal(SIGPIPE, SIG_IGN);
    const LiveRow &row = GetParam();
    if (row.screen == Screen::terminal || row.source == Source::terminal) {
      const std::string trouble = terminal_trouble();
      if (!trouble.empty())
        GTEST_SKIP() << "no pseudo-terminal here (" << trouble << ")";
    }
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {console_fd_, feed_fd_, input_slave_fd_})
      if (fd >= 0) close(fd);
    signal(SIGPIPE, old_sigpipe_);
    TempDir::TearDown();
  }

  // Starts rowquill IN out OPTION with the console and input of `row`.
  ::testing::AssertionResult start(const LiveRow &row) {
    int console_child = -1;
    if (row.screen == Screen::pipe) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0)
        return ::testing::AssertionFailure() << "pipe: " << strerror(errno);
      console_fd_ = fds[0];
      console_child = fds[1];
    } else if (row.screen == Screen::terminal) {
      if (openpty(&console_fd_, &console_child, nullptr, nullptr, nullptr) != 0)
        return ::testing::AssertionFailure() << "openpty: " << strerror(errno);
      // The line discipline would turn "\n" into "\r\n" on the way out.
      termios raw{};
      tcgetattr(console_child, &raw);
      cfmakeraw(&raw);
      tcsetattr(console_child, TCSANOW, &raw);
      set_cloexec(console_fd_);
      set_cloexec(console_child);
    }
    if (console_fd_ >= 0) set_nonblocking(console_fd_);

    if (row.source == Source::fifo) {
      in_ = "fifo";
      if (mkfifo(path(in_).c_str(), 0600) != 0)
        return ::testing::AssertionFailure() << "mkfifo: " << strerror(errno);
    } else {
      if (openpty(&feed_fd_, &input_slave_fd_, nullptr, nullptr, nullptr) != 0)
        return ::testing::AssertionFailure() << "openpty: " << strerror(errno);
      // Whole lines reach the reader, as typed; nothing is echoed back to
      // the master, which the test does not read.
      termios typed{};
      tcgetattr(input_slave_fd_, &typed);
      typed.c_lflag |= ICANON;
      typed.c_lflag &=
          ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL);
      tcsetattr(input_slave_fd_, TCSANOW, &typed);
      end_of_file_ = static_cast<char>(typed.c_cc[VEOF]);
      set_cloexec(feed_fd_);
      set_cloexec(input_slave_fd_);
      const char *name = ttyname(input_slave_fd_);
      if (name == nullptr)
        return ::testing::AssertionFailure() << "ttyname: " << strerror(errno);
      in_ = name;
    }

    std::vector<std::string> argv;
    if (!row.inject.empty()) {
      const std::string call = row.inject.substr(0, row.inject.find(':'));
      const std::string watched = path(call == "read" ? in_ : "out");
      argv = under_strace({"-f", "-o", "/dev/null", "-P", watched, "-e",
                           "trace=" + call, "-e", "inject=" + row.inject});
    }
    const std::vector<std::string> start =
        command(row.small_blocks ? small_blocks_binary() : program());
    argv.insert(argv.end(), start.begin(), start.end());
    argv.insert(argv.end(), {in_, "out", row.option});
    pid_ = start_child(argv, [&] {
      prepare_child();
      if (chdir(dir_.c_str()) != 0) _exit(126);
      if (row.screen == Screen::closed) {
        close(0);
        close(1);
      } else {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        close(null);
        dup2(console_child, 1);
      }
    });
    if (pid_ < 0) return ::testing::AssertionFailure() << "fork failed";
    if (console_child >= 0) close(console_child);

    if (row.source == Source::fifo) {
      // Opening for writing without a reader fails with ENXIO: wait for
      // rowquill to open its end.
      const auto deadline = Clock::now() + patience;
      while ((feed_fd_ = open(path(in_).c_str(),
                              O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        if (errno != ENXIO)
          return ::testing::AssertionFailure()
                 << "opening the FIFO: " << strerror(errno);
        if (exited())
          return ::testing::AssertionFailure()
                 << "rowquill ended before it opened the FIFO, status "
                 << status_;
        if (Clock::now() > deadline)
          return ::testing::AssertionFailure()
                 << "rowquill did not open the FIFO within the bound";
        poll(nullptr, 0, 5);
      }
      fcntl(feed_fd_, F_SETFL, fcntl(feed_fd_, F_GETFL) & ~O_NONBLOCK);
    }
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t put = write(feed_fd_, bytes.data(), bytes.size());
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0)
        return ::testing::AssertionFailure()
               << "writing the input: " << strerror(errno);
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return ::testing::AssertionSuccess();
  }

  // A FIFO ends when its writer closes it; a terminal at the end-of-file
  // character typed at the start of a line.
  ::testing::AssertionResult end_input(const LiveRow &row) {
    if (row.source == Source::terminal) return feed({&end_of_file_, 1});
    close(feed_fd_);
    feed_fd_ = -1;
    return ::testing::AssertionSuccess();
  }

  // Takes in what the console has shown so far.
  void drain_console() {
    while (console_fd_ >= 0) {
      char chunk[4096];
      const ssize_t got = read(console_fd_, chunk, sizeof chunk);
      if (got > 0) {
        console_.append(chunk, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return;
      // End of the pipe, or EIO from a terminal whose slave is closed.
      close(console_fd_);
      console_fd_ = -1;
    }
  }

  bool exited() { return rq::exited(pid_, status_); }

  void wait_a_little() {
    if (console_fd_ >= 0) {
      pollfd p{console_fd_, POLLIN, 0};
      poll(&p, 1, 10);
    } else
      poll(nullptr, 0, 10);
  }

  // Waits until the console shows `console` and the file holds `file`,
  // with rowquill still running.
  ::testing::AssertionResult shows(const std::string &console,
                                   const std::string &file) {
    const auto deadline = Clock::now() + patience;
    for (;;) {
      drain_console();
      const std::string now = read_file(path("out")).value_or("");
      if (console_ == console && now == file)
        return ::testing::AssertionSuccess();
      const bool ended = exited();
      // A run that a signal ends as it shows the last chunk has ended by
      // the time it is looked at: what it left is then final.
      if (ended) {
        drain_console();
        if (console_ == console && read_file(path("out")) == file)
          return ::testing::AssertionSuccess();
      }
      if (ended || Clock::now() > deadline)
        return ::testing::AssertionFailure()
               << (ended ? "rowquill ended early, status " +
                               std::to_string(status_)
                         : "not there within the bound")
               << "\n  console:  " << shown(console_)
               << "\n  expected: " << shown(console)
               << "\n  file:     " << shown(now)
               << "\n  expected: " << shown(file);
      wait_a_little();
    }
  }

  // Waits until the console shows at least `echo`, or rowquill has ended.
  ::testing::AssertionResult echoes_or_ends(const std::string &echo) {
    const auto deadline = Clock::now() + patience;
    for (;;) {
      drain_console();
      if (console_.compare(0, echo.size(), echo) == 0 || exited())
        return ::testing::AssertionSuccess();
      if (Clock::now() > deadline)
        return ::testing::AssertionFailure()
               << "not shown within the bound\n  console:  " << shown(console_)
               << "\n  expected: " << shown(echo);
      wait_a_little();
    }
  }

  // Waits for rowquill to end and its console to close.
  ::testing::AssertionResult ends() {
    const auto deadline = Clock::now() + patience;
    for (;;) {
      drain_console();
      if (exited() && console_fd_ < 0) return ::testing::AssertionSuccess();
      if (Clock::now() > deadline)
        return ::testing::AssertionFailure()
               << (pid_ > 0 ? "rowquill did not end within the bound"
                            : "the console stayed open after rowquill ended")
               << "; console so far: " << shown(console_);
      wait_a_little();
    }
  }

  pid_t pid_ = -1;
  int status_ = -1;
  int console_fd_ = -1;     // the test's end of the console
  int feed_fd_ = -1;        // the FIFO's write end, or the input's master
  int input_slave_fd_ = -1; // held so that the input terminal stays up
  char end_of_file_ = '\x04';
  std::string in_;
  std::string console_;
  void (*old_sigpipe_)(int) = SIG_DFL;
};

TEST_P(Live, EachChunkIsShownAndNumberedAsItArrives) {
  const LiveRow &row = GetParam();
  if (!row.inject.empty() && !have("strace"))
    GTEST_SKIP() << "strace is not installed";
  const bool echo = row.option != "-d" && row.screen != Screen::closed;
  ASSERT_TRUE(start(row));

  std::string fed;
  for (std::size_t i = 0; i < row.chunks.size(); ++i) {
    ASSERT_TRUE(feed(row.chunks[i]));
    fed += row.chunks[i];
    ASSERT_TRUE(shows(echo ? fed : "", numbered(completed(fed))))
        << "after chunk " << i + 1 << " of " << row.chunks.size() << ", "
        << shown(row.chunks[i]);
  }

  if (row.signal == 0) {
    ASSERT_TRUE(end_input(row));
    ASSERT_TRUE(ends());
    EXPECT_EQ(status_, row.status);
    if (row.screen != Screen::closed) {
      EXPECT_EQ(console_, console_of(fed, in_, "out", mode_of(row.option)));
    }
    EXPECT_EQ(read_file(path("out")), numbered(fed));
    return;
  }

  // Unless a signal injected at a read has ended the run already.
  if (pid_ > 0) {
    ASSERT_EQ(kill(pid_, row.signal), 0);
  }
  ASSERT_TRUE(ends());
  EXPECT_EQ(status_, row.status);
  EXPECT_EQ(console_, echo ? fed : "");
  // Every record of what arrived, and no line still waiting for its break.
  const std::string file = read_file(path("out")).value_or("(no file)");
  EXPECT_TRUE(file == numbered(completed(fed)))
      << "file: " << shown(file)
      << "\nexpected: " << shown(numbered(completed(fed)));
}

const std::vector<std::string> lines = {"first line\n", "second\n", "\n",
                                        "the fourth, and last\n"};
const std::vector<std::string> split_line = {"first\n", "abc", "def\n",
                                             "last\n"};
const std::vector<std::string> long_lines = {
    "short\n",
    std::string(600, 'x'),                     // a full piece, and more waiting
    std::string(100, 'x') + "\n",              // the rest of that line
    std::string(511, 'y'),                     // exactly a full piece
    "\n",                                      // its line break, a record alone
    std::string("a\0b\r\n\x1b[0m\x7f\n", 11)}; // bytes kept as they are
const std::vector<std::string> cut_off = {"one\n", "two\n", "half a li"};
// A block of short lines is numbered straight from the scan, and so is the
// next: there a full piece must be cut as soon as its 511th byte is in.
const std::vector<std::string> piece_after_short_line = {
    "short\n", std::string(511, 'p')};
const std::vector<std::string> typed = {"typed line\n", "\n", "another one\n"};

INSTANTIATE_TEST_SUITE_P(
    Table, Live,
    ::testing::Values(
        // The console a pipe, then a terminal, in each display mode.
        LiveRow{"EchoAllToPipe", "-a", Screen::pipe, Source::fifo, lines, 0, 0},
        LiveRow{"EchoOnlyToPipe", "-f", Screen::pipe, Source::fifo, lines, 0,
                0},
        LiveRow{"RecordsOnlyPipe", "-d", Screen::pipe, Source::fifo, lines, 0,
                0},
        LiveRow{"EchoAllToTerminal", "-a", Screen::terminal, Source::fifo,
                lines, 0, 0},
        LiveRow{"EchoOnlyToTerminal", "-f", Screen::terminal, Source::fifo,
                lines, 0, 0},
        LiveRow{"RecordsOnlyTerminal", "-d", Screen::terminal, Source::fifo,
                lines, 0, 0},
        // A line in parts: shown at once, numbered when it is complete.
        LiveRow{"LineInTwoPartsToPipe", "-a", Screen::pipe, Source::fifo,
                split_line, 0, 0},
        LiveRow{"LineInTwoPartsToTerminal", "-f", Screen::terminal,
                Source::fifo, split_line, 0, 0},
        LiveRow{"LineInTwoPartsRecordsOnly", "-d", Screen::pipe, Source::fifo,
                split_line, 0, 0},
        LiveRow{"LongLinesCutEvery511Bytes", "-a", Screen::pipe, Source::fifo,
                long_lines, 0, 0},
        LiveRow{"LongLinesRecordsOnly", "-d", Screen::pipe, Source::fifo,
                long_lines, 0, 0},
        // Write blocks smaller than a record: each wait still writes out
        // exactly what is held, and the blocks after it stay aligned.
        LiveRow{"SmallBlocksLongLines", "-a", Screen::pipe, Source::fifo,
                long_lines, 0, 0, {}, {}, true},
        // Stopped while it waits: nothing that arrived is lost.
        LiveRow{"InterruptedEchoAll", "-a", Screen::pipe, Source::fifo, cut_off,
                SIGINT, killed_by(SIGINT)},
        LiveRow{"TerminatedEchoAll", "-a", Screen::pipe, Source::fifo, cut_off,
                SIGTERM, killed_by(SIGTERM)},
        LiveRow{"InterruptedRecordsOnly", "-d", Screen::pipe, Source::fifo,
                lines, SIGINT, killed_by(SIGINT)},
        LiveRow{"TerminatedRecordsOnly", "-d", Screen::pipe, Source::fifo,
                cut_off, SIGTERM, killed_by(SIGTERM)},
        LiveRow{"InterruptedEchoOnlyToTerminal", "-f", Screen::terminal,
                Source::fifo, cut_off, SIGINT, killed_by(SIGINT)},
        LiveRow{"ExactPieceAfterAShortLineInterrupted", "-a", Screen::pipe,
                Source::fifo, piece_after_short_line, SIGINT,
                killed_by(SIGINT)},
        // A signal that arrives while the copy waits for input only
        // interrupts the wait: every other read of the input is
        // interrupted, and each is made again.
        LiveRow{"EveryOtherReadInterrupted", "-a", Screen::pipe, Source::fifo,
                lines, 0, 0, "read:error=EINTR:when=1+2"},
        // A stop as a read returns a line: the line is shown and numbered,
        // and the run ends by the stop.
        LiveRow{"StopAsAReadReturnsALine", "-a", Screen::pipe, Source::fifo,
                {"first line\n", "second\n"}, SIGINT, killed_by(SIGINT),
                "read:signal=SIGINT:when=2"},
        LiveRow{"StopAsAReadReturnsAPartLine", "-f", Screen::pipe,
                Source::fifo, {"first\n", "abc"}, SIGTERM, killed_by(SIGTERM),
                "read:signal=SIGTERM:when=2"},
        // Typed on a terminal, ended by its end-of-file character.
        LiveRow{"TypedEchoAllToPipe", "-a", Screen::pipe, Source::terminal,
                typed, 0, 0},
        LiveRow{"TypedEchoOnlyToTerminal", "-f", Screen::terminal,
                Source::terminal, typed, 0, 0},
        LiveRow{"TypedRecordsOnly", "-d", Screen::pipe, Source::terminal, typed,
                0, 0},
        LiveRow{"TypedThenInterrupted", "-a", Screen::terminal,
                Source::terminal, typed, SIGINT, killed_by(SIGINT)},
        // No console and no standard input: the input takes a low
        // descriptor, and the echo must not reach the file through one.
        LiveRow{"ConsoleAndStdinClosedEchoAll", "-a", Screen::closed,
                Source::fifo, lines, 0, 1},
        LiveRow{"ConsoleAndStdinClosedEchoOnly", "-f", Screen::closed,
                Source::fifo, lines, 0, 1},
        LiveRow{"ConsoleAndStdinClosedRecordsOnly", "-d", Screen::closed,
                Source::fifo, lines, 0, 1}),
    [](const auto &info) { return info.param.name; });

// A live input whose copy fails: it ends at once with its message last, and
// its file holds a numbered copy of a prefix of the input. Each chunk is
// sent once the one before is shown, or the copy has ended.
class LiveFault : public Live {};

TEST_P(LiveFault, EndsWithItsMessageLast) {
  const LiveRow &row = GetParam();
  if (!row.inject.empty() && !have("strace"))
    GTEST_SKIP() << "strace is not installed";
  ASSERT_TRUE(start(row));
  std::string fed;
  for (const std::string &chunk : row.chunks) {
    // Once the copy has ended, nothing reads the FIFO.
    if (!feed(chunk)) break;
    fed += chunk;
    ASSERT_TRUE(echoes_or_ends(fed));
  }
  ASSERT_TRUE(end_input(row));
  ASSERT_TRUE(ends());
  EXPECT_EQ(status_, row.status);
  EXPECT_EQ(last_line(console_), row.last_line) << shown(console_);
  const std::string file = read_file(path("out")).value_or("(no file)");
  EXPECT_EQ(numbered(fed).compare(0, file.size(), file), 0)
      << "not a numbered prefix: " << shown(file);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LiveFault,
    ::testing::Values(
        // The records that leave before a wait cannot be written.
        LiveRow{"WriteFailsOnceBeforeAWait", "-a", Screen::pipe, Source::fifo,
                lines, 0, 1, "write:error=EIO:when=1", "Error! Write out.\n"}),
    [](const auto &info) { return info.param.name; });

} // namespace
} // namespace rq
