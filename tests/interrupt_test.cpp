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
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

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
  late_out,     // the same, signalled twice while a write waits, the
                // second time once the write has gone on with its rest;
                // then read to its end: a double Ctrl+C on an output that
                // drains late
  paused_out,   // the same, signalled twice 50 ms apart, its reader then
                // pausing 2.5 s more before it reads to the end: an
                // output that only paused, which a double Ctrl+C must not
                // give up
  paused_once_out, // the same as stalled_out, its reader pausing 6 s after
                   // the signal before it reads to the end: one stop on an
                   // output that only paused, however long
  slow_out,     // the same, signalled twice 50 ms apart, its reader then
                // taking 16 KiB every second, for longer than 3 s in all:
                // an output that drains slowly goes on being drained
  idle_fifo,    // a FIFO that has sent a line and a half and then waits,
                // its writer still there after the signal
};

struct StopRow {
  std::string name;
  Input input;
  std::string option; // empty: none
  int signal;
  bool ignored; // the signal's action was "ignore" when rowquill started
  // A blocked or stalled echo read on once the signal is taken: the echo
  // ended at the signal, and shows nothing more.
  bool read_on = false;
};

void PrintTo(const StopRow &row, std::ostream *os) { *os << row.name; }

// Lines of many lengths, now and then one longer than a piece.
// SIGALRM and the real-time signals, any of which a program that frees its
// waits by a timer would have it ring on.
std::vector<int> timer_signals() {
  std::vector<int> signals = {SIGALRM};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
  return signals;
}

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
    const std::size_t size = piece_size(input.substr(in));
    const std::string record = rq::record(++number, input.substr(in, size));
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

// Whether a signal sent to a process has yet to be taken.
bool signal_pending(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(file, line);)
    if ((line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) &&
        line.find_first_not_of("0 \t", 7) != std::string::npos)
      return true;
  return false;
}

// Runs rowquill and watches it while a test stops it.
class Stopping : public TempDir {
protected:
  void SetUp() override {
    TempDir::SetUp();
    old_sigpipe_ = signal(SIGPIPE, SIG_IGN);
  }

  void TearDown() override {
    forget();
    signal(SIGPIPE, old_sigpipe_);
    TempDir::TearDown();
  }

  // Ends the run at hand, if any, and forgets it, for another.
  void forget() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    status_ = -1;
    for (int *fd : {&console_fd_, &feed_fd_, &leftover_fd_, &out_fd_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    fed_.clear();
    sent_ = 0;
    console_.clear();
    out_.clear();
    std::remove(path("out").c_str());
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
    if (stalled_console_) {
      ASSERT_TRUE(fill(console[1]));
    }
    std::vector<std::string> argv = wrapper_;
    const std::vector<std::string> program = command(binary());
    argv.insert(argv.end(), program.begin(), program.end());
    argv.insert(argv.end(), {in, "out"});
    if (!row.option.empty()) argv.push_back(row.option);
    pid_ = start_child(argv, [&] {
      prepare_child(blocked_at_start_);
      if (row.ignored) signal(row.signal, SIG_IGN);
      for (const int sig : ignored_at_start_) signal(sig, SIG_IGN);
      if (chdir(dir_.c_str()) != 0) _exit(126);
      const int input =
          stream[0] >= 0 ? stream[0] : open("/dev/null", O_RDONLY);
      dup2(input, 0);
      dup2(console[1], 1);
    });
    ASSERT_GE(pid_, 0);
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

  // rowquill /dev/stdin out OPTION with a pseudo-terminal as its
  // controlling terminal and standard input, in canonical mode without
  // echo, as a line is typed; the console a pipe. The terminal's master is
  // `feed_fd_`: what is written there is typed, its interrupt character
  // included.
  ::testing::AssertionResult start_on_terminal(const std::string &option) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
      return ::testing::AssertionFailure() << "openpty: " << strerror(errno);
    termios typed{};
    tcgetattr(slave, &typed);
    typed.c_lflag |= ICANON | ISIG;
    typed.c_lflag &=
        ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL);
    tcsetattr(slave, TCSANOW, &typed);
    interrupt_char_ = static_cast<char>(typed.c_cc[VINTR]);
    int console[2];
    if (pipe2(console, O_CLOEXEC) != 0)
      return ::testing::AssertionFailure() << "pipe: " << strerror(errno);
    std::vector<std::string> argv = command(binary());
    argv.insert(argv.end(), {"/dev/stdin", "out", option});
    pid_ = start_child(argv, [&] {
      prepare_child();
      // The terminal's own session: Ctrl+C typed there reaches rowquill.
      if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(125);
      if (chdir(dir_.c_str()) != 0) _exit(126);
      dup2(slave, 0);
      dup2(console[1], 1);
      close(master);
      close(slave);
    });
    if (pid_ < 0) return ::testing::AssertionFailure() << "fork failed";
    close(slave);
    close(console[1]);
    feed_fd_ = master;
    console_fd_ = console[0];
    fcntl(console_fd_, F_SETFL, O_NONBLOCK);
    return ::testing::AssertionSuccess();
  }

  // Waits, with a bound, until rowquill sleeps in the open of a FIFO that
  // has no other end yet.
  ::testing::AssertionResult waits_in_fifo_open() {
    const auto deadline = Clock::now() + patience;
    const std::string wchan = "/proc/" + std::to_string(pid_) + "/wchan";
    for (;;) {
      std::ifstream file(wchan);
      std::string where;
      std::getline(file, where);
      if (where == "wait_for_partner") return ::testing::AssertionSuccess();
      if (exited() || Clock::now() > deadline)
        return ::testing::AssertionFailure()
               << "rowquill is not seen waiting in a FIFO's open (" << wchan
               << ": \"" << where << "\")";
      poll(nullptr, 0, 1);
    }
  }

  // Sends a line and, once its echo and record are there (rowquill then
  // waits for more), a second one, which the test races a stop against.
  ::testing::AssertionResult send_a_line_then_another() {
    fed_ = "a\n";
    if (write(feed_fd_, fed_.data(), fed_.size()) != 2)
      return ::testing::AssertionFailure() << "the first line not sent";
    const ::testing::AssertionResult shown = wait_until(
        [&] {
          return console_ == fed_ && read_file(path("out")) == numbered(fed_);
        },
        "the first line's record");
    if (!shown) return shown;
    fed_ += "b\n";
    if (write(feed_fd_, "b\n", 2) != 2)
      return ::testing::AssertionFailure() << "the second line not sent";
    return ::testing::AssertionSuccess();
  }

  // Waits, with a bound, until rowquill has taken the signals sent to it.
  void signal_taken() const {
    const auto deadline = Clock::now() + patience;
    while (signal_pending(pid_) && Clock::now() < deadline) poll(nullptr, 0, 1);
  }

  // Opens the input FIFO `name` for writing, as `feed_fd_`: that succeeds
  // once rowquill has it open.
  ::testing::AssertionResult open_feed(const std::string &name) {
    const auto deadline = Clock::now() + patience;
    while ((feed_fd_ = open(path(name).c_str(),
                            O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
           errno == ENXIO && Clock::now() < deadline && !exited())
      poll(nullptr, 0, 2);
    if (feed_fd_ < 0)
      return ::testing::AssertionFailure() << "rowquill did not open the FIFO";
    return ::testing::AssertionSuccess();
  }

  // Fills a pipe to the brim, as a console that has stalled.
  static bool fill(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, '=');
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    const bool full = errno == EAGAIN;
    fcntl(fd, F_SETFL, flags);
    return full;
  }

  // What the console has shown meanwhile; false once it is closed.
  bool take_console() { return take(console_fd_, console_); }

  std::size_t out_size() const {
    struct stat st {};
    return stat(path("out").c_str(), &st) == 0
               ? static_cast<std::size_t>(st.st_size)
               : 0;
  }

  bool exited() { return rq::exited(pid_, status_); }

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
  bool streaming_ = false;            // ends() keeps a stream's pipe full
  bool keep_reader_ = false;          // the test keeps the stream's read end
  int leftover_fd_ = -1;              // ... here
  int out_fd_ = -1;                   // a FIFO output's read end
  bool stalled_console_ = false;      // the console pipe starts full
  std::vector<int> blocked_at_start_; // signals rowquill starts with blocked
  std::vector<int> ignored_at_start_; // ... and with ignored
  char interrupt_char_ = '\x03';      // a terminal's Ctrl+C
  std::vector<std::string> wrapper_;  // words before the program's
  std::string out_;                   // what was read from it
  std::string fed_;                   // every byte given to rowquill
  std::string lines_;
  std::size_t sent_ = 0;
  std::string console_;
  void (*old_sigpipe_)(int) = SIG_DFL;
};

// The system call that a process waits in, with its arguments, as
// /proc/PID/syscall tells it; empty when that cannot be seen (an emulator's
// own calls, a kernel without it, or a process that is running).
std::string system_call(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  std::string line;
  if (!std::getline(file, line) || line == "running" ||
      !std::isdigit(static_cast<unsigned char>(line[0])))
    return "";
  return line;
}

class Interrupt : public Stopping,
                  public ::testing::WithParamInterface<StopRow> {};

TEST_P(Interrupt, KeepsEveryWholeRecordAndEndsByTheSignal) {
  const StopRow &row = GetParam();
  std::string in = "in";
  if (row.input == Input::stream) in = "/dev/stdin";
  if (row.input == Input::idle_fifo) {
    in = "fifo";
    ASSERT_EQ(mkfifo(path(in).c_str(), 0600), 0);
  }
  const bool from_file =
      row.input == Input::file || row.input == Input::blocked_echo ||
      row.input == Input::stalled_echo || row.input == Input::stalled_out ||
      row.input == Input::late_out || row.input == Input::paused_out ||
      row.input == Input::paused_once_out || row.input == Input::slow_out;
  if (from_file) {
    // Large enough that the copy is still running when the signal comes.
    const std::size_t lines = row.input == Input::file ? 1500000 : 200000;
    fed_ = lines_from(1, lines);
    write_file(path(in), fed_);
  }
  const bool out_fifo =
      row.input == Input::stalled_out || row.input == Input::late_out ||
      row.input == Input::paused_out || row.input == Input::paused_once_out ||
      row.input == Input::slow_out;
  if (out_fifo) {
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
  case Input::stalled_out:
  case Input::late_out:
  case Input::paused_out:
  case Input::paused_once_out:
  case Input::slow_out: {
    // Opening for reading succeeds at once; the FIFO then fills and
    // rowquill waits, in the middle of a write.
    const auto deadline = Clock::now() + patience;
    out_fd_ = open(path("out").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(out_fd_, 0);
    // Until rowquill opens it, the FIFO reads as ended. A pipe at a time:
    // reading on while it refills would take the whole copy from a fast
    // writer.
    while (out_.size() < 100000 && Clock::now() < deadline && !exited()) {
      char chunk[65536];
      const ssize_t got = read(out_fd_, chunk, sizeof chunk);
      if (got > 0) out_.append(chunk, static_cast<std::size_t>(got));
      if (!take_console() || got <= 0) poll(nullptr, 0, 1);
    }
    ASSERT_GE(out_.size(), 100000u) << "rowquill did not write its output";
    ASSERT_TRUE(fills(out_fd_, 65536, true))
        << "the output did not fill its FIFO";
    break;
  }
  case Input::idle_fifo: {
    ASSERT_TRUE(open_feed(in));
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

  // The call that waits, and its arguments.
  std::string waiting;
  if (row.input == Input::late_out) {
    if (command(binary()).size() > 1)
      GTEST_SKIP() << "under an emulator, the call seen is the emulator's";
    // A page read lets the write that waits put some bytes through: the
    // first signal then cuts it short after them.
    char page[4096];
    ASSERT_EQ(read(out_fd_, page, sizeof page),
              static_cast<ssize_t>(sizeof page));
    out_.append(page, sizeof page);
    ASSERT_TRUE(fills(out_fd_, 65536, true)) << "the write did not go on";
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while ((waiting = system_call(pid_)).empty() && Clock::now() < deadline)
      poll(nullptr, 0, 1);
    if (waiting.empty())
      GTEST_SKIP() << "cannot see the call that rowquill waits in";
  }
  // What the console has shown, and what its pipe holds.
  const std::size_t shown_at_the_signal =
      console_.size() + static_cast<std::size_t>(pending(console_fd_));
  ASSERT_EQ(kill(pid_, row.signal), 0);
  if (row.input == Input::late_out) {
    // The first signal came once the write had put some bytes through, and
    // the rest waits again when the second comes: a write that has made
    // progress is finished, not given up, and the last record stays whole.
    signal_taken();
    ASSERT_TRUE(wait_until(
        [&] {
          const std::string now = system_call(pid_);
          return now.substr(0, now.find(' ')) ==
                 waiting.substr(0, waiting.find(' '));
        },
        "the rest of the write"));
    ASSERT_EQ(kill(pid_, row.signal), 0);
    // Read on only once the signal has cut the write short: a read that
    // came first would let the write make progress, and hide the fault.
    signal_taken();
  }
  if (row.input == Input::paused_out) {
    poll(nullptr, 0, 50);
    ASSERT_EQ(kill(pid_, row.signal), 0);
    signal_taken();
    poll(nullptr, 0, 2500); // the reader's pause
  }
  if (row.input == Input::paused_once_out) {
    signal_taken();
    poll(nullptr, 0, 6000);
  }
  if (row.input == Input::slow_out) {
    poll(nullptr, 0, 50);
    ASSERT_EQ(kill(pid_, row.signal), 0);
    signal_taken();
    const auto deadline = Clock::now() + patience;
    while (!exited() && Clock::now() < deadline) {
      poll(nullptr, 0, 1000);
      char chunk[16384];
      const ssize_t got = read(out_fd_, chunk, sizeof chunk);
      if (got > 0) out_.append(chunk, static_cast<std::size_t>(got));
      take_console();
    }
  }
  if (row.read_on) {
    signal_taken();
  }
  if (row.ignored && row.input == Input::idle_fifo) {
    // Still running, once the signal has had time to end the wait for
    // input if it were to: the rest arrives, and the input ends.
    signal_taken();
    poll(nullptr, 0, 100);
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
  // A blocked echo is not read again until rowquill has ended: the stop
  // alone must free it.
  ASSERT_TRUE(ends(!row.read_on && (row.input == Input::stalled_echo ||
                                    row.input == Input::blocked_echo)));
  if (row.input == Input::stream) fed_.resize(sent_); // what it may have read

  const std::string file =
      out_fifo ? out_ : read_file(path("out")).value_or("(no file)");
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
  if (row.read_on) {
    EXPECT_EQ(echo.size(), shown_at_the_signal)
        << "the echo went on after the signal";
  }
  if (row.input == Input::idle_fifo) {
    EXPECT_EQ(file, numbered("one\ntwo\n"));
  } else {
    EXPECT_GT(covered, 0u);
    // The signal came early in the copy of a file: it stops there, not at
    // the end. A stream has no end, so that the run ended at all was the
    // signal's doing; its last read may well have taken every byte sent.
    if (row.input != Input::stream) {
      EXPECT_LT(covered, whole_lines(fed_)) << "the copy went on to the end";
    }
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
        StopRow{"EchoBlockedReadOnInterrupted", Input::blocked_echo, "-f",
                SIGINT, false, true},
        StopRow{"EchoStalledMidWriteTerminated", Input::stalled_echo, "-f",
                SIGTERM, false},
        StopRow{"EchoStalledMidWriteInterrupted", Input::stalled_echo, "-a",
                SIGINT, false},
        StopRow{"EchoStalledMidWriteReadOnTerminated", Input::stalled_echo,
                "-f", SIGTERM, false, true},
        StopRow{"OutputStalledInterrupted", Input::stalled_out, "-d", SIGINT,
                false},
        StopRow{"OutputStalledHungUpEchoOnly", Input::stalled_out, "-f", SIGHUP,
                false},
        StopRow{"OutputDrainingLateInterruptedTwice", Input::late_out, "-d",
                SIGINT, false},
        StopRow{"OutputPausedInterruptedTwice", Input::paused_out, "-d", SIGINT,
                false},
        StopRow{"OutputPausedLongTerminatedOnce", Input::paused_once_out, "-d",
                SIGTERM, false},
        StopRow{"OutputDrainingSlowlyInterruptedTwice", Input::slow_out, "-d",
                SIGINT, false},
        StopRow{"IdleFifoInterrupted", Input::idle_fifo, "-a", SIGINT, false},
        StopRow{"IdleFifoTerminatedRecordsOnly", Input::idle_fifo, "-d",
                SIGTERM, false},
        StopRow{"IdleFifoHungUpEchoOnly", Input::idle_fifo, "-f", SIGHUP,
                false},
        // SIGALRM ends a run as it ends any program that does not catch
        // it, and as the other stops do.
        StopRow{"IdleFifoAlarmed", Input::idle_fifo, "-a", SIGALRM, false},
        StopRow{"FileAlarmedRecordsOnly", Input::file, "-d", SIGALRM, false},
        // Ignored at the start: nothing changes.
        StopRow{"IgnoredInterruptOnFifo", Input::idle_fifo, "-a", SIGINT, true},
        StopRow{"IgnoredAlarmOnFifo", Input::idle_fifo, "-f", SIGALRM, true},
        StopRow{"IgnoredHangUpOnFile", Input::file, "-d", SIGHUP, true},
        StopRow{"IgnoredInterruptOnStream", Input::stream, "-f", SIGINT, true}),
    [](const auto &info) { return info.param.name; });

// Busy for `time`: a sleep would give the scheduler a say in the gap.
void spin(std::chrono::microseconds time) {
  const auto until = Clock::now() + time;
  while (Clock::now() < until) {
  }
}

// A line written and the signal sent at once, many times over, so that the
// signal comes as the read returns the line, or just before, or just after.
// Whatever rowquill took from the pipe is then in the file, every whole line
// of it; the rest is still in the pipe.
TEST_F(Stopping, ALineReadAsTheSignalComesIsKept) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> gap(0, 60);
  for (int run = 0; run < 40; ++run) {
    forget();
    const int signal = run % 2 == 0 ? SIGINT : SIGTERM;
    keep_reader_ = true;
    ASSERT_NO_FATAL_FAILURE(start(
        StopRow{"race", Input::stream, "-f", signal, false}, "/dev/stdin"));
    ASSERT_TRUE(send_a_line_then_another());
    spin(std::chrono::microseconds(gap(random)));
    ASSERT_EQ(kill(pid_, signal), 0);
    ASSERT_TRUE(ends());
    std::string left;
    take(leftover_fd_, left);
    const std::string taken = fed_.substr(0, fed_.size() - left.size());
    const std::string file = read_file(path("out")).value_or("(no file)");
    std::size_t covered = 0;
    EXPECT_EQ(status_, killed_by(signal)) << "run " << run;
    ASSERT_TRUE(whole_records(file, fed_, covered)) << "run " << run;
    ASSERT_GE(covered, whole_lines(taken))
        << "run " << run << ": a line taken from the pipe is not in the file";
  }
}

// Two signals microseconds apart, as an impatient double Ctrl+C, while a
// large file is copied: its writes all complete, so the second signal must
// not tear the last record.
TEST_F(Stopping, TwoSignalsInARowLeaveWholeRecords) {
  const std::string input = lines_from(1, 1500000);
  write_file(path("in"), input);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> gap(20, 400);
  for (int run = 0; run < 10; ++run) {
    forget();
    fed_ = input;
    const int signal = run % 2 == 0 ? SIGINT : SIGTERM;
    ASSERT_NO_FATAL_FAILURE(
        start(StopRow{"twice", Input::file, "-d", signal, false}, "in"));
    ASSERT_TRUE(wait_until([&] { return out_size() > 0; }, "output"));
    ASSERT_EQ(kill(pid_, signal), 0);
    spin(std::chrono::microseconds(gap(random)));
    ASSERT_EQ(kill(pid_, signal), 0);
    ASSERT_TRUE(ends());
    const std::string file = read_file(path("out")).value_or("(no file)");
    std::size_t covered = 0;
    EXPECT_EQ(status_, killed_by(signal)) << "run " << run;
    ASSERT_TRUE(whole_records(file, fed_, covered)) << "run " << run;
    EXPECT_LT(covered, whole_lines(fed_)) << "the copy went on to the end";
  }
}

// A line typed at a terminal and Ctrl+C right after it, many times, at
// gaps of up to 100 microseconds, about as long as rowquill takes to wake
// for the line: the terminal may flush the line from its queue after
// rowquill saw it ready, before its read. Each run ends by the signal at
// once, whatever the read found, with the records of every line it took.
TEST_F(Stopping, CtrlCJustAfterATypedLineEndsTheRun) {
  if (const std::string why = terminal_trouble(); !why.empty())
    GTEST_SKIP() << why;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> gap(0, 100);
  for (int run = 0; run < 200; ++run) {
    forget();
    ASSERT_TRUE(start_on_terminal("-f"));
    ASSERT_TRUE(send_a_line_then_another());
    spin(std::chrono::microseconds(gap(random)));
    ASSERT_EQ(write(feed_fd_, &interrupt_char_, 1), 1);
    ASSERT_TRUE(ends()) << "run " << run;
    EXPECT_EQ(status_, killed_by(SIGINT)) << "run " << run;
    const std::string file = read_file(path("out")).value_or("(no file)");
    std::size_t covered = 0;
    ASSERT_TRUE(whole_records(file, fed_, covered)) << "run " << run;
    EXPECT_EQ(fed_.compare(0, console_.size(), console_), 0) << "run " << run;
    ASSERT_GE(covered, whole_lines(console_))
        << "run " << run << ": a line shown is not in the file";
  }
}

// A FIFO that another process reads too: a line that rowquill saw arrive
// may be taken by the other reader before rowquill's read. A stop must end
// the run all the same, at once.
TEST_F(Stopping, AStopEndsARunWhoseInputAnotherReaderTakes) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> gap(0, 100);
  for (int run = 0; run < 30; ++run) {
    forget();
    const int signal = run % 2 == 0 ? SIGTERM : SIGHUP;
    ASSERT_NO_FATAL_FAILURE(start(
        StopRow{"shared", Input::idle_fifo, "-a", signal, false}, "fifo"));
    ASSERT_TRUE(open_feed("fifo"));
    const int other =
        open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // Every line the same, so that what rowquill took of them, in any
    // share, is a prefix of what was sent.
    fed_ = "x\n";
    ASSERT_EQ(write(feed_fd_, fed_.data(), fed_.size()), 2);
    ASSERT_TRUE(
        wait_until([&] { return read_file(path("out")) == numbered(fed_); },
                   "the first line's record"));
    for (int line = 0; line < 20; ++line) {
      ASSERT_EQ(write(feed_fd_, "x\n", 2), 2);
      char taken[2];
      if (read(other, taken, sizeof taken) != 2) fed_ += "x\n";
    }
    spin(std::chrono::microseconds(gap(random)));
    ASSERT_EQ(kill(pid_, signal), 0);
    const bool ended = ends();
    close(other);
    ASSERT_TRUE(ended) << "run " << run;
    EXPECT_EQ(status_, killed_by(signal)) << "run " << run;
    const std::string file = read_file(path("out")).value_or("(no file)");
    std::size_t covered = 0;
    ASSERT_TRUE(whole_records(file, fed_, covered)) << "run " << run;
  }
}

// A stop while the open of a FIFO waits for its other end (an input that
// nobody writes yet, an output that nobody reads): the run ends by the
// signal at once, with nothing printed and no output made.
TEST_F(Stopping, AStopWhileAFifoOpenWaitsEndsByTheSignal) {
  struct Case {
    const char *fifo; // the argument that names the FIFO
    int signal;
  };
  for (const Case c : {Case{"in", SIGINT}, Case{"out", SIGTERM}}) {
    SCOPED_TRACE(c.fifo);
    forget();
    std::remove(path("in").c_str());
    ASSERT_EQ(mkfifo(path(c.fifo).c_str(), 0600), 0);
    if (std::string(c.fifo) == "out") write_file(path("in"), "alpha\n");
    ASSERT_NO_FATAL_FAILURE(
        start(StopRow{"open", Input::file, "-a", c.signal, false}, "in"));
    ASSERT_TRUE(waits_in_fifo_open());
    ASSERT_EQ(kill(pid_, c.signal), 0);
    ASSERT_TRUE(ends());
    EXPECT_EQ(status_, killed_by(c.signal));
    EXPECT_EQ(console_, "");
    struct stat st {};
    if (std::string(c.fifo) == "in") {
      EXPECT_NE(stat(path("out").c_str(), &st), 0) << "an output was made";
    } else {
      EXPECT_TRUE(stat(path("out").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    }
  }
}

// A signal as a live read returns its bytes, with the console stalled
// (a pager that stopped reading): the bytes are numbered and written, and
// their echo, which no signal is left to interrupt, must not hold the run,
// also when rowquill was started with SIGALRM and the real-time signals
// blocked.
TEST_F(Stopping, AStopAsALineIsReadIsNotHeldByAStalledConsole) {
  if (!have("strace")) GTEST_SKIP() << "strace is not installed";
  if (command(binary()).size() > 1)
    GTEST_SKIP() << "under an emulator, strace sees the emulator's calls";
  for (const bool timers_blocked : {false, true}) {
    SCOPED_TRACE(timers_blocked ? "SIGALRM and the real-time signals blocked"
                                : "no mask");
    forget();
    std::remove(path("fifo").c_str());
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    wrapper_ = under_strace({"-f", "-o", "/dev/null"});
    wrapper_.insert(wrapper_.end(), {"-P", path("fifo"), "-e", "trace=read",
                                     "-e", "inject=read:signal=SIGINT:when=1"});
    stalled_console_ = true;
    blocked_at_start_.clear();
    if (timers_blocked) blocked_at_start_ = timer_signals();
    ASSERT_NO_FATAL_FAILURE(start(
        StopRow{"stalled", Input::idle_fifo, "-f", SIGINT, false}, "fifo"));
    ASSERT_TRUE(open_feed("fifo"));
    fed_ = "one\ntwo\n";
    ASSERT_EQ(write(feed_fd_, fed_.data(), fed_.size()),
              static_cast<ssize_t>(fed_.size()));
    ASSERT_TRUE(ends(true));
    EXPECT_EQ(status_, killed_by(SIGINT));
    EXPECT_EQ(read_file(path("out")).value_or("(no file)"), numbered(fed_));
  }
}

// A stop that comes as the wait for input returns, the input ready: the
// line is read, numbered and echoed, and the stop ends the run at the next
// wait, before anything more is read.
TEST_F(Stopping, AStopAsTheWaitForInputReturnsKeepsTheLineItSaw) {
  if (!have("strace")) GTEST_SKIP() << "strace is not installed";
  if (command(binary()).size() > 1)
    GTEST_SKIP() << "under an emulator, strace sees the emulator's calls";
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  wrapper_ = under_strace({"-f", "-o", "/dev/null"});
  wrapper_.insert(wrapper_.end(), {"-P", path("fifo"), "-e", "trace=ppoll",
                                   "-e", "inject=ppoll:signal=SIGINT:when=1"});
  // The line is in the FIFO before the program opens it, so that its first
  // wait finds the input ready whenever it comes: a wait that came first
  // would meet the stop with nothing to read, and end the run there.
  feed_fd_ = open(path("fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(feed_fd_, 0);
  ASSERT_EQ(write(feed_fd_, "one\n", 4), 4);
  ASSERT_NO_FATAL_FAILURE(
      start(StopRow{"ready", Input::idle_fifo, "-f", SIGINT, false}, "fifo"));
  ASSERT_TRUE(ends());
  EXPECT_EQ(status_, killed_by(SIGINT));
  EXPECT_EQ(console_, "one\n");
  EXPECT_EQ(read_file(path("out")).value_or("(no file)"), numbered("one\n"));
}

// One stop, and then, more than a second later, the output fails, its
// message due on a console that has stalled: that write must not wait, and
// the run ends by the signal.
TEST_F(Stopping, AWriteThatFailsLongAfterTheStopDoesNotHoldTheRun) {
  if (!have("strace")) GTEST_SKIP() << "strace is not installed";
  if (command(binary()).size() > 1)
    GTEST_SKIP() << "under an emulator, strace sees the emulator's calls";
  // Two blocks read, and no record written yet: the records' first write
  // comes after the stop, and fails after a second and a half.
  fed_ = lines_from(1, 40000);
  write_file(path("in"), fed_);
  // There already, so that strace can follow it by its path.
  write_file(path("out"), "");
  wrapper_ = under_strace({"-f", "-o", "/dev/null"});
  wrapper_.insert(wrapper_.end(),
                  {"-P", path("in"), "-P", path("out"), "-e",
                   "trace=read,write", "-e", "inject=read:signal=SIGINT:when=2",
                   "-e",
                   "inject=write:error=ENOSPC:delay_enter=1500000:when=1"});
  stalled_console_ = true;
  // Just the same when SIGALRM and the real-time signals were ignored at
  // the start.
  for (const bool timers_ignored : {false, true}) {
    SCOPED_TRACE(timers_ignored ? "SIGALRM and the real-time signals ignored"
                                : "default");
    forget();
    write_file(path("out"), "");
    ignored_at_start_ = timers_ignored ? timer_signals() : std::vector<int>{};
    ASSERT_NO_FATAL_FAILURE(start(
        StopRow{"late failure", Input::file, "-d", SIGINT, false}, "in"));
    ASSERT_TRUE(ends(true));
    EXPECT_EQ(status_, killed_by(SIGINT));
    EXPECT_EQ(read_file(path("out")).value_or("(no file)"), "");
    EXPECT_EQ(console_.find_first_not_of('='), std::string::npos)
        << "the console shows more than its filling";
  }
}

// The drain clock. Once the stop has come twice, an output that takes no
// byte for 3 s, from the later of the second stop and its last byte, is
// given up: the run ends then, by the first signal, with the failure told,
// and never a moment later (whatever moved before or between the stops,
// and however a stalled console holds the report). Each row: what the
// output is, whether the run may queue no signal of its own (a user's
// quota used up), the gap between the stops and the bytes its reader takes
// in it, and a piece its reader takes after the second stop. The clock
// starts before the second signal is sent.
enum class Drained {
  fifo,     // a FIFO, read by the test until it filled
  terminal, // a pseudo-terminal, raw, whose master the test reads
  console,  // /dev/stdout, the console's pipe, that a pager stopped reading
};

struct DrainRow {
  std::string name;
  Drained output;
  bool no_signal_quota = false; // RLIMIT_SIGPENDING 0 in the run
  int gap_ms = 50;              // between the stops
  std::size_t between = 0;      // taken halfway between them
  int late_ms = 0;              // after the second stop, when its reader
  std::size_t late = 0;         // ... takes this
};

void PrintTo(const DrainRow &row, std::ostream *os) { *os << row.name; }

class GiveUp : public Stopping, public ::testing::WithParamInterface<DrainRow> {
protected:
  // Reads `bytes` from the output, which holds them; a terminal's master
  // hands over no more than its line discipline holds, a byte under 4 KiB.
  ::testing::AssertionResult take_output(std::size_t bytes, bool terminal) {
    std::string piece(bytes, '\0');
    const ssize_t got = read(out_fd_, piece.data(), bytes);
    if (got <= 0 || (got != static_cast<ssize_t>(bytes) && !terminal))
      return ::testing::AssertionFailure()
             << "the output held " << got << " bytes, not " << bytes;
    out_.append(piece, 0, static_cast<std::size_t>(got));
    return ::testing::AssertionSuccess();
  }

  // Waits until a terminal's master holds as much as it will take: the
  // same, and rowquill asleep, on two looks 20 ms apart.
  ::testing::AssertionResult terminal_full() {
    const auto deadline = Clock::now() + patience;
    for (int last = -1;;) {
      poll(nullptr, 0, 20);
      const int now = pending(out_fd_);
      std::ifstream stat_file("/proc/" + std::to_string(pid_) + "/stat");
      std::string stat_line;
      std::getline(stat_file, stat_line);
      const auto state = stat_line.rfind(')');
      const bool asleep = state != std::string::npos &&
                          stat_line.compare(state, 4, ") S ") == 0;
      if (now > 0 && now == last && asleep)
        return ::testing::AssertionSuccess();
      if (exited() || Clock::now() > deadline)
        return ::testing::AssertionFailure() << "the terminal did not fill";
      last = now;
    }
  }
};

TEST_P(GiveUp, ThreeSecondsAfterTheLaterOfTheSecondStopAndTheLastByte) {
  const DrainRow &row = GetParam();
  if (row.output == Drained::terminal) {
    if (const std::string why = terminal_trouble(); !why.empty())
      GTEST_SKIP() << why;
  }
  fed_ = lines_from(1, 200000);
  write_file(path("in"), fed_);
  std::string out = "out";
  int slave = -1;
  if (row.output == Drained::fifo) {
    ASSERT_EQ(mkfifo(path(out).c_str(), 0600), 0);
  } else if (row.output == Drained::terminal) {
    ASSERT_EQ(openpty(&out_fd_, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    out = ttyname(slave);
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  } else {
    out = "/dev/stdout";
  }
  int console[2];
  ASSERT_EQ(pipe2(console, O_CLOEXEC), 0);
  std::vector<std::string> argv = command(binary());
  argv.insert(argv.end(), {"in", out, "-d"});
  pid_ = start_child(argv, [&] {
    prepare_child();
    if (row.no_signal_quota) {
      const rlimit none{0, 0};
      if (setrlimit(RLIMIT_SIGPENDING, &none) != 0) _exit(125);
    }
    if (chdir(dir_.c_str()) != 0) _exit(126);
    dup2(open("/dev/null", O_RDONLY), 0);
    dup2(console[1], 1);
  });
  ASSERT_GE(pid_, 0);
  close(console[1]);
  console_fd_ = console[0];
  fcntl(console_fd_, F_SETFL, O_NONBLOCK);
  if (slave >= 0) close(slave);

  if (row.output == Drained::fifo) {
    // The first block, then the FIFO full, and rowquill waits mid-write.
    out_fd_ = open(path(out).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(out_fd_, 0);
    const auto deadline = Clock::now() + patience;
    while (out_.size() < 100000 && Clock::now() < deadline && !exited()) {
      char chunk[65536];
      const ssize_t got = read(out_fd_, chunk, sizeof chunk);
      if (got > 0) out_.append(chunk, static_cast<std::size_t>(got));
      poll(nullptr, 0, 1);
    }
    ASSERT_TRUE(fills(out_fd_, 65536)) << "the output did not fill its FIFO";
  } else if (row.output == Drained::terminal) {
    ASSERT_TRUE(terminal_full());
  } else {
    // The records fill the console, which is read no more.
    out_fd_ = dup(console_fd_);
    ASSERT_TRUE(fills(console_fd_, 65536)) << "the records did not fill it";
  }
  ASSERT_EQ(kill(pid_, SIGINT), 0);
  if (row.between > 0) {
    poll(nullptr, 0, row.gap_ms / 2);
    ASSERT_TRUE(take_output(row.between, row.output == Drained::terminal));
    poll(nullptr, 0, row.gap_ms - row.gap_ms / 2);
  } else {
    poll(nullptr, 0, row.gap_ms);
  }
  const auto second = Clock::now();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  auto last_byte = second;
  auto shown = second; // the latest moment the last byte can have come
  if (row.late > 0) {
    poll(nullptr, 0, row.late_ms);
    last_byte = shown = Clock::now();
    ASSERT_TRUE(take_output(row.late, row.output == Drained::terminal));
    if (row.output == Drained::terminal) {
      // A terminal wakes its writer as its master is read, and makes room
      // for it only then, moving on what the writer left in its buffer: the
      // writer can miss that room until the master is read again.
      poll(nullptr, 0, 50);
      shown = Clock::now();
      ASSERT_TRUE(take_output(row.late, true));
    }
  }
  // A byte the output takes shows in what its reader holds. (A terminal's
  // master takes in what was written when it gets round to it.)
  for (int held = pending(out_fd_);
       !exited() && Clock::now() < second + patience; poll(nullptr, 0, 1)) {
    const int now = pending(out_fd_);
    if (now > held) shown = Clock::now();
    held = now;
  }
  const auto ended = Clock::now();
  const auto since = [&](Clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(ended - from)
        .count();
  };
  EXPECT_GE(since(last_byte), 3000) << "given up too soon";
  EXPECT_LT(since(shown), 3400)
      << "given up " << since(shown) << " ms after its last byte, not 3 s";
  EXPECT_EQ(status_, killed_by(SIGINT));
  if (row.output == Drained::console) {
    // The console still holds only records, the message having met it
    // full: a pipe keeps what it took, a record's start included.
    ASSERT_TRUE(ends());
    take(out_fd_, console_);
    EXPECT_EQ(numbered(fed_).compare(0, console_.size(), console_), 0)
        << "the console holds more than the records";
  } else {
    ASSERT_TRUE(ends());
    EXPECT_EQ(console_, "Error! Write " + out + ".\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GiveUp,
    ::testing::Values(
        DrainRow{"StopsFiftyMillisecondsApart", Drained::fifo},
        DrainRow{"StopsSixHundredMillisecondsApart", Drained::fifo, false, 600},
        DrainRow{"NoSignalQuota", Drained::fifo, true},
        DrainRow{"APieceTakenHalfASecondOn", Drained::fifo, false, 50, 0, 500,
                 4096},
        DrainRow{"BytesMovedBetweenTheStops", Drained::fifo, false, 300, 16384},
        DrainRow{"AStalledPagerAsTheConsole", Drained::console},
        DrainRow{"ATerminalNobodyReads", Drained::terminal},
        DrainRow{"ATerminalReadSlowly", Drained::terminal, false, 50, 0, 500,
                 4096}),
    [](const auto &info) { return info.param.name; });

// An input that is always ready (/dev/zero, a pipe that a fast writer
// keeps full) never makes the run wait for it, nor does /dev/null as the
// output: a stop must still be let in, and end the run by the signal.
TEST_F(Stopping, AStopEndsARunWhoseInputIsAlwaysReady) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    std::vector<std::string> argv = command(binary());
    argv.insert(argv.end(), {"/dev/zero", "/dev/null", "-d"});
    pid_t pid = start_child(argv, [] { prepare_child(); });
    ASSERT_GE(pid, 0);
    // Under way once it has read some MiB of the input.
    auto has_read = [&] {
      std::ifstream io("/proc/" + std::to_string(pid) + "/io");
      for (std::string key; io >> key;) {
        std::uint64_t bytes = 0;
        io >> bytes;
        if (key == "rchar:") return bytes;
      }
      return std::uint64_t{0};
    };
    int status = -1;
    for (const auto deadline = Clock::now() + patience;
         has_read() < (16u << 20) && Clock::now() < deadline &&
         !rq::exited(pid, status);)
      poll(nullptr, 0, 1);
    ASSERT_GT(pid, 0) << "the run ended by itself, status " << status;
    const auto sent = Clock::now();
    kill(pid, signal);
    while (Clock::now() < sent + patience && !rq::exited(pid, status))
      poll(nullptr, 0, 1);
    if (pid > 0) {
      kill(pid, SIGKILL);
      wait_child(pid);
      FAIL() << "the run went on after the signal";
    }
    EXPECT_EQ(status, killed_by(signal));
  }
}

// No run makes a timer: not a plain one, not one that a stop ends, not one
// that gives up an output after a second stop.
TEST_F(Stopping, NoRunMakesATimer) {
  if (!have("strace")) GTEST_SKIP() << "strace is not installed";
  if (!have("timeout")) GTEST_SKIP() << "timeout is not installed";
  if (command(binary()).size() > 1)
    GTEST_SKIP() << "under an emulator, strace sees the emulator's calls";
  write_file(path("in"), lines_from(1, 40000));
  const std::vector<std::string> timer_calls = {
      "timer_create", "timerfd_create", "setitimer", "alarm", "timer_settime"};
  std::string timers;
  for (const std::string &name : timer_calls)
    timers += (timers.empty() ? "" : ",") + name;
  struct Case {
    const char *name;
    std::vector<std::string> strace; // the calls traced, the fault made
  };
  for (const Case &c :
       {Case{"plain", {"-e", "trace=" + timers}},
        Case{"stopped",
             {"-e", "trace=read," + timers, "-e",
              "inject=read:signal=SIGINT:when=2"}},
        Case{"given up",
             {"-P", path("out"), "-e", "trace=write," + timers, "-e",
              "inject=write:error=EINTR:signal=SIGINT:when=1+"}}}) {
    SCOPED_TRACE(c.name);
    write_file(path("out"), "");
    const std::string log = path("calls.log");
    std::vector<std::string> words = {"-f", "-qq", "-o", log};
    words.insert(words.end(), c.strace.begin(), c.strace.end());
    Launch launch;
    launch.dir = dir_;
    launch.args = {"in", "out", "-d"};
    launch.wrapper = {"timeout", "-s", "KILL", "20"};
    const std::vector<std::string> traced = under_strace(words);
    launch.wrapper.insert(launch.wrapper.end(), traced.begin(), traced.end());
    run(launch);
    const std::string calls = read_file(log).value_or("");
    // By the call as strace shows it: a bare name could be bytes that a
    // traced read or write moved.
    for (const std::string &name : timer_calls)
      EXPECT_EQ(calls.find(name + "("), std::string::npos) << name;
  }
}

// A signal at an exact system call, which strace delivers as the call
// returns. Each row: the input file, the option, the words that limit the
// run (before strace), strace's own words, and what must come of it.
struct CallRow {
  std::string name;
  std::string input;
  std::string option;
  std::vector<std::string> limit;
  std::vector<std::string> strace;
  int status;
  std::string file; // exactly; or, when empty, whole records of a part
  std::string console;
};

void PrintTo(const CallRow &row, std::ostream *os) { *os << row.name; }

class StopAtACall : public TempDir,
                    public ::testing::WithParamInterface<CallRow> {};

TEST_P(StopAtACall, EndsAsTheRowSays) {
  if (!have("strace")) GTEST_SKIP() << "strace is not installed";
  const CallRow &row = GetParam();
  for (const char *tool : {"prlimit", "timeout"})
    if (std::count(row.limit.begin(), row.limit.end(), tool) > 0 && !have(tool))
      GTEST_SKIP() << tool << " is not installed";
  write_file(path("in"), row.input);
  // There already, so that strace can follow it by its path.
  write_file(path("out"), "");
  Launch launch;
  launch.dir = dir_;
  launch.args = {"in", "out", row.option};
  launch.wrapper = row.limit;
  const std::vector<std::string> traced =
      under_strace({"-f", "-o", "/dev/null"});
  launch.wrapper.insert(launch.wrapper.end(), traced.begin(), traced.end());
  launch.wrapper.insert(launch.wrapper.end(), row.strace.begin(),
                        row.strace.end());
  // By its full path: strace tells on standard error how it resolved one
  // of the row's own.
  for (auto word = launch.wrapper.begin(); word != launch.wrapper.end(); ++word)
    if (*word == "-P" && word + 1 != launch.wrapper.end()) {
      ++word;
      *word = path(*word);
    }
  const Result r = run(launch);
  EXPECT_EQ(r.status, row.status);
  const std::string file = read_file(path("out")).value_or("(none)");
  if (row.file.empty()) {
    std::size_t covered = 0;
    EXPECT_TRUE(whole_records(file, row.input, covered));
  } else {
    EXPECT_TRUE(file == row.file)
        << "the file is " << file.size() << " bytes, not " << row.file.size();
  }
  EXPECT_EQ(r.out, row.console);
}

// Lines of ten bytes: a 64 KiB read ends inside one.
std::string ten_byte_lines(int count) {
  std::string text;
  char line[16];
  for (int i = 0; i < count; ++i) {
    std::snprintf(line, sizeof line, "%09d\n", i);
    text += line;
  }
  return text;
}

std::vector<std::string> signal_at(const std::string &call, const char *signal,
                                   const std::string &when,
                                   const std::string &error = "") {
  const std::string inject = "inject=" + call + ":" +
                             (error.empty() ? "" : "error=" + error + ":") +
                             "signal=" + signal + ":when=" + when;
  return {"-e", "trace=" + call, "-e", inject};
}

std::vector<std::string> on(const std::string &file,
                            std::vector<std::string> words) {
  words.insert(words.begin(), {"-P", file});
  return words;
}

std::vector<CallRow> call_rows() {
  const std::string small = "alpha\nbeta\n";
  const std::string mid_line = ten_byte_lines(8000);
  const std::string large = lines_from(1, 40000);
  // The first write of the records is 256 KiB: the file may take one byte
  // more.
  const std::size_t first_write = 1 << 18;
  return {
      // A file's read interrupted at a stop: the line it would have
      // completed is left out, never written as if the input had ended.
      {"FileReadInterruptedMidLine",
       mid_line,
       "-f",
       {},
       on("in", signal_at("read", "SIGINT", "2", "EINTR")),
       killed_by(SIGINT),
       numbered(mid_line.substr(0, 65530)),
       mid_line.substr(0, 65536)},
      // A stop that comes as the read that finds the input's end returns
      // stops the run before the copy is complete: the last line, without
      // its break, is left out, and nothing read after the stop is shown.
      {"StopAtTheReadThatFindsTheEnd",
       small + "gamma",
       "-a",
       {},
       on("in", signal_at("read", "SIGINT", "2")),
       killed_by(SIGINT),
       numbered(small),
       ""},
      // A file's block read as the stop comes is not shown.
      {"StopAsAFileBlockIsRead",
       small,
       "-f",
       {},
       on("in", signal_at("read", "SIGTERM", "1")),
       killed_by(SIGTERM),
       numbered(small),
       ""},
      // Once the input's end is seen the copy is complete: signals at every
      // write after it, or at the output's close, change nothing.
      {"SignalAtEveryWriteAfterTheEnd",
       small,
       "-a",
       {},
       signal_at("write", "SIGINT", "1+"),
       0,
       numbered(small),
       console_of(small, "in", "out", 2)},
      {"SignalAtTheOutputsClose",
       small,
       "-d",
       {},
       on("out", signal_at("close", "SIGTERM", "1")),
       0,
       numbered(small),
       console_of(small, "in", "out", 0)},
      // A write that a stop interrupts before it has written a byte is
      // made again: the records up to the stop are all there.
      {"RecordWriteInterruptedBeforeItsFirstByte",
       large,
       "-d",
       {},
       on("out", signal_at("write", "SIGTERM", "1", "EINTR")),
       killed_by(SIGTERM),
       "",
       ""},
      // An output that never drains (every write interrupted) is given up
      // at the second stop, and the run ends; the failure is told.
      {"OutputThatNeverDrains",
       large,
       "-d",
       {"timeout", "-s", "KILL", "20"},
       on("out", signal_at("write", "SIGINT", "1+", "EINTR")),
       killed_by(SIGINT),
       "",
       "Error! Write out.\n"},
      // Stopped after the first block, the rest of the records meets a full
      // file: the failure is still told.
      {"WriteFailsAfterAStop",
       large,
       "-d",
       {"env", "--ignore-signal=XFSZ", "prlimit",
        "--fsize=" + std::to_string(first_write + 1)},
       on("out", signal_at("write", "SIGINT", "1")),
       killed_by(SIGINT),
       numbered(large).substr(0, first_write + 1),
       "Error! Write out.\n"},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, StopAtACall, ::testing::ValuesIn(call_rows()),
                         [](const auto &info) { return info.param.name; });

// A signal at every system call of a small run in turn, from the output's
// opening to the last write, in the way a crash is tried at every I/O: the
// build with the smallest blocks, so that a small input takes many reads
// and writes, its input a file or a pipe filled beforehand. Each run ends
// by the signal with whole records holding every line it read (and every
// line its console showed), or, once the input's end was found, completes
// as if no signal had come.
class EverySystemCall : public TempDir,
                        public ::testing::WithParamInterface<bool> {
protected:
  struct Traced {
    int status = -1;
    std::string console;
    std::string left; // what stayed in the input's pipe
  };

  Traced go(const std::vector<std::string> &strace_words,
            const std::string &input, bool live) {
    Traced traced;
    int console[2], feed[2] = {-1, -1};
    if (pipe2(console, O_CLOEXEC) != 0) return traced;
    if (live) {
      if (pipe2(feed, O_CLOEXEC) != 0) return traced;
      if (write(feed[1], input.data(), input.size()) !=
          static_cast<ssize_t>(input.size()))
        return traced;
      close(feed[1]);
    }
    // A run that does not stop must not hang the suite: timeout ends the
    // whole process group.
    std::vector<std::string> argv = {"timeout", "-s", "KILL", "20"};
    const std::vector<std::string> strace = under_strace(strace_words);
    argv.insert(argv.end(), strace.begin(), strace.end());
    const std::vector<std::string> start = command(small_blocks_binary());
    argv.insert(argv.end(), start.begin(), start.end());
    argv.insert(argv.end(), {live ? "/dev/stdin" : "in", "out", "-a"});
    const pid_t pid = start_child(argv, [&] {
      prepare_child();
      if (chdir(dir_.c_str()) != 0) _exit(126);
      dup2(live ? feed[0] : open("/dev/null", O_RDONLY), 0);
      dup2(console[1], 1);
    });
    close(console[1]);
    char chunk[65536];
    for (ssize_t got; (got = read(console[0], chunk, sizeof chunk)) > 0;)
      traced.console.append(chunk, static_cast<std::size_t>(got));
    close(console[0]);
    traced.status = wait_child(pid);
    if (live) {
      fcntl(feed[0], F_SETFL, O_NONBLOCK);
      for (ssize_t got; (got = read(feed[0], chunk, sizeof chunk)) > 0;)
        traced.left.append(chunk, static_cast<std::size_t>(got));
      close(feed[0]);
    }
    return traced;
  }
};

TEST_P(EverySystemCall, StopsWithWholeRecordsOrCompletes) {
  if (!have("strace")) GTEST_SKIP() << "strace is not installed";
  if (!have("timeout")) GTEST_SKIP() << "timeout is not installed";
  if (command(binary()).size() > 1)
    GTEST_SKIP() << "under an emulator, strace sees the emulator's calls";
  const bool live = GetParam();
  std::string input = lines_from(1, 40);
  input += "and the last line, cut short";
  write_file(path("in"), input);

  // The calls of a run without a signal, in order.
  const std::string log = path("calls.log");
  const Traced clean = go({"-qq", "-o", log}, input, live);
  ASSERT_EQ(clean.status, 0);
  std::vector<std::string> calls;
  std::size_t first = 0;
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto open = line.find('(');
    if (line.empty() || !std::isalpha(static_cast<unsigned char>(line[0])) ||
        open == std::string::npos)
      continue;
    if (line.find("\"out\"") != std::string::npos && first == 0)
      first = calls.size();
    calls.push_back(line.substr(0, open));
  }
  std::size_t last = calls.size();
  while (last > 0 && calls[last - 1] != "write") --last;
  ASSERT_GT(last, first) << "no call opened the output";

  int stopped = 0;
  for (std::size_t at = first; at < last; ++at) {
    const std::string &call = calls[at];
    const auto nth = std::count(calls.begin(), calls.begin() + at + 1, call);
    std::remove(path("out").c_str());
    const Traced r =
        go({"-o", "/dev/null", "-e", "trace=" + call, "-e",
            "inject=" + call + ":signal=SIGINT:when=" + std::to_string(nth)},
           input, live);
    const std::string where = "a signal at " + call + " number " +
                              std::to_string(nth) + " (call " +
                              std::to_string(at) + ")";
    const std::string file = read_file(path("out")).value_or("(no file)");
    if (r.status == 0) {
      EXPECT_TRUE(file == numbered(input)) << where;
      EXPECT_TRUE(r.console ==
                  console_of(input, live ? "/dev/stdin" : "in", "out", 2))
          << where;
      continue;
    }
    ++stopped;
    ASSERT_EQ(r.status, killed_by(SIGINT)) << where;
    std::size_t covered = 0;
    ASSERT_TRUE(whole_records(file, input, covered)) << where;
    EXPECT_EQ(input.compare(0, r.console.size(), r.console), 0)
        << where << ": the console is not the echo alone";
    EXPECT_GE(covered, whole_lines(r.console))
        << where << ": a line shown is not in the file";
    if (!live) continue; // a file's lines are all still there
    const std::string taken = input.substr(0, input.size() - r.left.size());
    EXPECT_GE(covered, whole_lines(taken))
        << where << ": a line taken from the input is not in the file";
  }
  EXPECT_GT(stopped, 0) << "no signal stopped a run";
}

INSTANTIATE_TEST_SUITE_P(Input, EverySystemCall, ::testing::Values(false, true),
                         [](const auto &info) {
                           return info.param ? "LivePipe" : "File";
                         });

} // namespace
} // namespace rq
