// Ctrl+C, SIGTERM and SIGHUP in mid-run. A stopped run keeps every whole
// record of what it received: the file is the numbered copy of a prefix of
// the input that ends where a piece ends, it holds every line the console
// showed, no report follows the echo, and the run ends by the signal, as
// a shell expects of an interrupted filter. A signal ignored when rowquill
// starts (nohup, a background job) stays ignored, and the copy completes.
//
// Each row: how the input arrives, the option, the signal, whether it was
// ignored at the start. Every wait is on content, with a bound.
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace rq {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto patience = std::chrono::seconds(20);

enum class Input {
  stream,       // a pipe on standard input, written as fast as it is read
  file,         // a large regular file, signalled once the output grows
  blocked_echo, // a regular file, while the echo waits on a full pipe
  stalled_echo, // the same, the echo cut short: a screenful was read, and
                // then no more until rowquill has ended
  stalled_out,  // a regular file, its output a FIFO that stopped reading;
                // read to its end after the signal
  idle_fifo,    // a FIFO that has sent a line and a half and then waits,
                // its writer still there after the signal
};

struct StopRow {
  std::string name;
  Input input;
  std::string option; // empty: none
  int signal;
  bool ignored; // the signal's action was "ignore" when rowquill started
};

void PrintTo(const StopRow &row, std::ostream *os) { *os << row.name; }

// Lines of many lengths, now and then one longer than a piece.
std::string lines_from(std::size_t first, std::size_t count) {
  std::string text;
  for (std::size_t i = first; i < first + count; ++i) {
    text += std::to_string(i) + ' ';
    text.append(i % 997 == 0 ? 1200 : i % 61, static_cast<char>('a' + i % 26));
    text += '\n';
  }
  return text;
}

// Whether `file` is the numbered copy of a prefix of `input` that ends
// where a piece ends; `covered` is then that prefix's length.
::testing::AssertionResult whole_records(std::string_view file,
                                         std::string_view input,
                                         std::size_t &covered) {
  std::size_t at = 0, in = 0;
  long long number = 0;
  while (at < file.size()) {
    std::size_t size = std::min<std::size_t>(input.size() - in, 511);
    const std::size_t line_break = input.substr(in, size).find('\n');
    if (line_break != std::string_view::npos) size = line_break + 1;
    char head[32];
    std::snprintf(head, sizeof head, "%5lld|", ++number);
    const std::string record = head + std::string(input.substr(in, size));
    if (size == 0 || file.substr(at, record.size()) != record)
      return ::testing::AssertionFailure()
             << "record " << number << " at byte " << at << " is \""
             << file.substr(at, 40) << "\", expected \"" << record.substr(0, 40)
             << "\" (file " << file.size() << " bytes)";
    at += record.size();
    in += size;
  }
  covered = in;
  return ::testing::AssertionSuccess();
}

// The input up to its last line break.
std::size_t whole_lines(std::string_view text) {
  const auto last = text.rfind('\n');
  return last == std::string_view::npos ? 0 : last + 1;
}

class Interrupt : public TempDir,
                  public ::testing::WithParamInterface<StopRow> {
protected:
  void SetUp() override {
    TempDir::SetUp();
    old_sigpipe_ = signal(SIGPIPE, SIG_IGN);
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {console_fd_, feed_fd_, leftover_fd_, out_fd_})
      if (fd >= 0) close(fd);
    signal(SIGPIPE, old_sigpipe_);
    TempDir::TearDown();
  }

  // rowquill IN out [OPTION], its console a pipe; standard input is the
  // stream's pipe, or /dev/null.
  void start(const StopRow &row, const std::string &in) {
    int console[2], stream[2] = {-1, -1};
    ASSERT_EQ(pipe2(console, O_CLOEXEC), 0);
    if (row.input == Input::stream) {
      ASSERT_EQ(pipe2(stream, O_CLOEXEC), 0);
      streaming_ = !keep_reader_;
    }
    std::vector<std::string> argv = command(binary());
    argv.insert(argv.end(), {in, "out"});
    if (!row.option.empty()) argv.push_back(row.option);
    std::vector<char *> cargv = exec_args(argv);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      cap_file_size();
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
      if (row.ignored) signal(row.signal, SIG_IGN);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (chdir(dir_.c_str()) != 0) _exit(126);
      const int input =
          stream[0] >= 0 ? stream[0] : open("/dev/null", O_RDONLY);
      dup2(input, 0);
      dup2(console[1], 1);
      execvp(cargv[0], cargv.data());
      _exit(127);
    }
    close(console[1]);
    console_fd_ = console[0];
    fcntl(console_fd_, F_SETFL, O_NONBLOCK);
    if (stream[0] >= 0) {
      // Kept, to take what rowquill left in the pipe once it has ended.
      if (keep_reader_) {
        leftover_fd_ = stream[0];
        fcntl(leftover_fd_, F_SETFL, O_NONBLOCK);
      } else {
        close(stream[0]);
      }
      feed_fd_ = stream[1];
      fcntl(feed_fd_, F_SETFL, O_NONBLOCK);
      // A deep pipe, kept full: rowquill always has more at hand and never
      // waits with everything written, as with a busy log.
      fcntl(feed_fd_, F_SETPIPE_SZ, 1 << 20);
    }
  }

  // What the console has shown meanwhile; false once it is closed.
  bool take_console() {
    char chunk[65536];
    for (;;) {
      const ssize_t got = read(console_fd_, chunk, sizeof chunk);
      if (got > 0) {
        console_.append(chunk, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      return false;
    }
  }

  std::size_t out_size() const {
    struct stat st {};
    return stat(path("out").c_str(), &st) == 0
               ? static_cast<std::size_t>(st.st_size)
               : 0;
  }

  bool exited() {
    int wstatus = 0;
    if (pid_ <= 0 || waitpid(pid_, &wstatus, WNOHANG) != pid_) return pid_ <= 0;
    status_ = status_of(wstatus);
    pid_ = -1;
    return true;
  }

  // What a FIFO holds now, appended to `to`; false once its writer is gone.
  static bool take(int fd, std::string &to) {
    char chunk[65536];
    for (;;) {
      const ssize_t got = read(fd, chunk, sizeof chunk);
      if (got > 0) {
        to.append(chunk, static_cast<std::size_t>(got));
        continue;
      }
      return got < 0 && (errno == EAGAIN || errno == EINTR);
    }
  }

  // Bytes waiting in a pipe.
  static int pending(int fd) {
    int bytes = 0;
    return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
  }

  // Waits until a pipe holds `bytes`: its writer is then blocked. The
  // console is read meanwhile when asked.
  ::testing::AssertionResult fills(int fd, int bytes, bool console = false) {
    const auto deadline = Clock::now() + patience;
    while (pending(fd) < bytes) {
      if (console) take_console();
      if (exited() || Clock::now() > deadline)
        return ::testing::AssertionFailure()
               << "the pipe holds " << pending(fd) << " bytes, not " << bytes;
      poll(nullptr, 0, 1);
    }
    return ::testing::AssertionSuccess();
  }

  // Waits until `ready` holds, taking in the console meanwhile.
  template <typename Ready>
  ::testing::AssertionResult wait_until(Ready ready, const char *what) {
    const auto deadline = Clock::now() + patience;
    while (!ready()) {
      take_console();
      if (exited())
        return ::testing::AssertionFailure()
               << "rowquill ended, status " << status_ << ", before " << what;
      if (Clock::now() > deadline)
        return ::testing::AssertionFailure() << "no " << what << " in time";
      poll(nullptr, 0, 1);
    }
    return ::testing::AssertionSuccess();
  }

  // Sends the stream on, as much as the pipe takes; false when it is full
  // or gone.
  bool send_more() {
    // Made once and sent again and again: a writer that makes its lines as
    // it goes falls behind rowquill.
    if (lines_.empty()) lines_ = lines_from(1, 100000);
    if (sent_ == fed_.size()) fed_ += lines_;
    const ssize_t put =
        write(feed_fd_, fed_.data() + sent_, fed_.size() - sent_);
    if (put <= 0) return false;
    sent_ += static_cast<std::size_t>(put);
    return true;
  }

  // Writes the stream as fast as rowquill takes it, until `ready` holds
  // while the pipe is full.
  template <typename Ready>
  ::testing::AssertionResult stream_until(Ready ready) {
    const auto deadline = Clock::now() + patience;
    for (;;) {
      const bool full = !send_more();
      if (full && ready()) return ::testing::AssertionSuccess();
      take_console();
      if (exited())
        return ::testing::AssertionFailure()
               << "rowquill ended, status " << status_ << ", mid-stream";
      if (Clock::now() > deadline)
        return ::testing::AssertionFailure() << "the output did not grow";
      if (full) {
        pollfd p[2] = {{feed_fd_, POLLOUT, 0}, {console_fd_, POLLIN, 0}};
        poll(p, 2, 5);
      }
    }
  }

  // Waits for rowquill to end and its console to close; a stream goes on
  // meanwhile, so that a run which does not stop reading never ends. A
  // stalled console is read only once rowquill has ended, and so is a
  // stalled output.
  ::testing::AssertionResult ends(bool console_stalled = false) {
    const auto deadline = Clock::now() + patience;
    for (;;) {
      if (feed_fd_ >= 0 && streaming_) send_more();
      if (out_fd_ >= 0 && !take(out_fd_, out_) && pid_ <= 0) {
        close(out_fd_);
        out_fd_ = -1;
      }
      const bool open = (console_stalled && pid_ > 0) || take_console();
      if (exited() && !open && out_fd_ < 0) break;
      if (Clock::now() > deadline)
        return ::testing::AssertionFailure() << "rowquill did not end in time";
      pollfd p{console_fd_, POLLIN, 0};
      poll(&p, 1, 1);
    }
    return ::testing::AssertionSuccess();
  }

  pid_t pid_ = -1;
  int status_ = -1;
  int console_fd_ = -1;
  int feed_fd_ = -1;
  bool streaming_ = false;  // ends() keeps a stream's pipe full
  bool keep_reader_ = false; // the test keeps the stream's read end
  int leftover_fd_ = -1;     // ... here
  int out_fd_ = -1;          // a FIFO output's read end
  std::string out_;          // what was read from it
  std::string fed_; // every byte given to rowquill
  std::string lines_;
  std::size_t sent_ = 0;
  std::string console_;
  void (*old_sigpipe_)(int) = SIG_DFL;
};

TEST_P(Interrupt, KeepsEveryWholeRecordAndEndsByTheSignal) {
  const StopRow &row = GetParam();
  std::string in = "in";
  if (row.input == Input::stream) in = "/dev/stdin";
  if (row.input == Input::idle_fifo) {
    in = "fifo";
    ASSERT_EQ(mkfifo(path(in).c_str(), 0600), 0);
  }
  const bool from_file = row.input == Input::file ||
                         row.input == Input::blocked_echo ||
                         row.input == Input::stalled_echo ||
                         row.input == Input::stalled_out;
  if (from_file) {
    // Large enough that the copy is still running when the signal comes.
    const std::size_t lines = row.input == Input::file ? 1500000 : 200000;
    fed_ = lines_from(1, lines);
    write_file(path(in), fed_);
  }
  if (row.input == Input::stalled_out) {
    ASSERT_EQ(mkfifo(path("out").c_str(), 0600), 0);
  }
  ASSERT_NO_FATAL_FAILURE(start(row, in));

  switch (row.input) {
  case Input::stream:
    ASSERT_TRUE(stream_until([&] { return out_size() >= (1u << 20); }));
    break;
  case Input::file:
    ASSERT_TRUE(wait_until([&] { return out_size() > 0; }, "output"));
    break;
  case Input::blocked_echo:
    // The pipe is full: rowquill is blocked writing its echo.
    ASSERT_TRUE(fills(console_fd_, 65536)) << "the echo did not fill its pipe";
    break;
  case Input::stalled_echo:
    // A few screenfuls read, a page at a time, the pipe full again after
    // each: the echo's write in progress has put some of its bytes through
    // and waits to put the rest.
    ASSERT_TRUE(fills(console_fd_, 65536)) << "the echo did not fill its pipe";
    for (int screen = 0; screen < 3; ++screen) {
      char page[4096];
      ASSERT_EQ(read(console_fd_, page, sizeof page),
                static_cast<ssize_t>(sizeof page));
      console_.append(page, sizeof page);
      ASSERT_TRUE(fills(console_fd_, 65536)) << "the echo did not go on";
    }
    break;
  case Input::stalled_out: {
    // Opening for reading succeeds at once; the FIFO then fills and
    // rowquill waits, in the middle of a write.
    const auto deadline = Clock::now() + patience;
    out_fd_ = open(path("out").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(out_fd_, 0);
    // Until rowquill opens it, the FIFO reads as ended.
    while (out_.size() < 100000 && Clock::now() < deadline && !exited())
      if (!take(out_fd_, out_) | !take_console()) poll(nullptr, 0, 1);
    ASSERT_GE(out_.size(), 100000u) << "rowquill did not write its output";
    ASSERT_TRUE(fills(out_fd_, 65536, true))
        << "the output did not fill its FIFO";
    break;
  }
  case Input::idle_fifo: {
    // Opening for writing succeeds once rowquill has the FIFO open.
    const auto deadline = Clock::now() + patience;
    while ((feed_fd_ = open(path(in).c_str(),
                            O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
           errno == ENXIO && Clock::now() < deadline && !exited())
      poll(nullptr, 0, 2);
    ASSERT_GE(feed_fd_, 0) << "rowquill did not open the FIFO";
    fed_ = "one\ntwo\nhal";
    ASSERT_EQ(write(feed_fd_, fed_.data(), fed_.size()),
              static_cast<ssize_t>(fed_.size()));
    const bool echo = row.option == "-a" || row.option == "-f";
    const std::string shown = echo ? fed_ : "";
    const std::string records = numbered("one\ntwo\n");
    ASSERT_TRUE(wait_until(
        [&] { return console_ == shown && read_file(path("out")) == records; },
        "the records of what arrived"));
    break;
  }
  }

  ASSERT_EQ(kill(pid_, row.signal), 0);
  if (row.ignored && row.input == Input::idle_fifo) {
    // Still running: the rest arrives, and the input ends.
    const std::string rest = "f a line\nlast\n";
    ASSERT_EQ(write(feed_fd_, rest.data(), rest.size()),
              static_cast<ssize_t>(rest.size()));
    fed_ += rest;
  }
  // A stream goes on after a signal that counts, and an idle FIFO's writer
  // stays: the signal alone must end the run. After an ignored signal the
  // input ends.
  if (feed_fd_ >= 0 && row.ignored) {
    close(feed_fd_);
    feed_fd_ = -1;
  }
  ASSERT_TRUE(ends(row.input == Input::stalled_echo));
  if (row.input == Input::stream) fed_.resize(sent_); // what it may have read

  const std::string file = row.input == Input::stalled_out
                               ? out_
                               : read_file(path("out")).value_or("(no file)");
  const int mode = row.option == "-a" ? 2 : row.option == "-f" ? 1 : 0;
  if (row.ignored) {
    EXPECT_EQ(status_, 0);
    EXPECT_TRUE(file == numbered(fed_)) << "the copy is not complete";
    EXPECT_TRUE(console_ == console_of(fed_, in, "out", mode))
        << "console ends in \""
        << console_.substr(console_.size() -
                           std::min<std::size_t>(console_.size(), 80))
        << "\"";
    return;
  }
  EXPECT_EQ(status_, killed_by(row.signal));
  std::size_t covered = 0;
  ASSERT_TRUE(whole_records(file, fed_, covered));
  // The echo, and nothing after it: no end marker, no information block.
  const std::string_view echo(console_);
  if (mode == 0) {
    EXPECT_EQ(console_, "");
  } else {
    EXPECT_TRUE(std::string_view(fed_).substr(0, echo.size()) == echo)
        << "the console is not a prefix of the input, " << echo.size()
        << " bytes ending \""
        << echo.substr(echo.size() - std::min<std::size_t>(echo.size(), 60))
        << "\"";
  }
  EXPECT_GE(covered, whole_lines(echo))
      << "lines shown on the console are missing from the file";
  if (row.input == Input::idle_fifo) {
    EXPECT_EQ(file, numbered("one\ntwo\n"));
  } else {
    EXPECT_GT(covered, 0u);
    // The signal came early in the copy: it stops there, not at the end.
    EXPECT_LT(covered, whole_lines(fed_)) << "the copy went on to the end";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Interrupt,
    ::testing::Values(
        StopRow{"StreamInterruptedEchoOnly", Input::stream, "-f", SIGINT,
                false},
        StopRow{"StreamTerminatedEchoAll", Input::stream, "-a", SIGTERM, false},
        StopRow{"StreamHungUpNoOption", Input::stream, "", SIGHUP, false},
        StopRow{"FileInterruptedRecordsOnly", Input::file, "-d", SIGINT, false},
        StopRow{"FileTerminatedNoOption", Input::file, "", SIGTERM, false},
        StopRow{"EchoBlockedInterrupted", Input::blocked_echo, "-a", SIGINT,
                false},
        StopRow{"EchoBlockedHungUp", Input::blocked_echo, "-f", SIGHUP, false},
        StopRow{"EchoStalledMidWriteTerminated", Input::stalled_echo, "-f",
                SIGTERM, false},
        StopRow{"EchoStalledMidWriteInterrupted", Input::stalled_echo, "-a",
                SIGINT, false},
        StopRow{"OutputStalledInterrupted", Input::stalled_out, "-d", SIGINT,
                false},
        StopRow{"OutputStalledHungUpEchoOnly", Input::stalled_out, "-f",
                SIGHUP, false},
        StopRow{"IdleFifoInterrupted", Input::idle_fifo, "-a", SIGINT, false},
        StopRow{"IdleFifoTerminatedRecordsOnly", Input::idle_fifo, "-d",
                SIGTERM, false},
        StopRow{"IdleFifoHungUpEchoOnly", Input::idle_fifo, "-f", SIGHUP,
                false},
        // Ignored at the start: nothing changes.
        StopRow{"IgnoredInterruptOnFifo", Input::idle_fifo, "-a", SIGINT, true},
        StopRow{"IgnoredHangUpOnFile", Input::file, "-d", SIGHUP, true},
        StopRow{"IgnoredInterruptOnStream", Input::stream, "-f", SIGINT, true}),
    [](const auto &info) { return info.param.name; });

} // namespace
} // namespace rq
