/*
 * Starts programs in forked children under chosen conditions and hands back how they ended and
 * what they wrote. run() joins the words of the command line, start_child() forks and execs them,
 * read_outputs() drains the pipes, and wait_child() reaps the child and turns its wait status into
 * one number through status_of(). The smaller probes, such as terminal_trouble() and
 * can_mount_tmpfs(), find out what the machine allows. TempDir gives a test its directory and,
 * from SetUp() to TearDown(), points the whole test process's descriptor 2 at a file.
 */
#include "support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace rq {

std::string binary() { return ROWQUILL_BINARY; }
std::string baseline_binary() { return ROWQUILL_BASELINE; }
std::string portable_binary() { return ROWQUILL_PORTABLE; }
std::string small_blocks_binary() { return ROWQUILL_SMALL_BLOCKS; }

std::vector<std::string> versions() {
  std::vector<std::string> all = {binary()};
  // A build whose path is already listed is left out: if all three paths are the same, the result
  // has one entry. binary() stays first.
  for (const std::string &other : {baseline_binary(), portable_binary()})
    if (std::find(all.begin(), all.end(), other) == all.end())
      all.push_back(other);
  return all;
}

std::vector<std::string> crlf_versions() {
  return {ROWQUILL_CRLF, ROWQUILL_CRLF_PORTABLE};
}

std::vector<std::string> command(const std::string &program) {
  std::vector<std::string> words = {ROWQUILL_EMULATOR};
  words.push_back(program);
  return words;
}

void cap_file_size() {
  // Past the largest output any test expects, a 200 MiB line's copy.
  const rlim_t cap = rlim_t{1} << 30;
  // Soft and hard limit alike are 1 GiB, so an unprivileged child cannot raise it again; exec
  // keeps both.
  const rlimit limit{cap, cap};
  setrlimit(RLIMIT_FSIZE, &limit);
}

void prepare_child(const std::vector<int> &blocked) {
  // A fork clears this setting and exec keeps it, so the child itself has to ask for it before
  // exec.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  cap_file_size();
  // A test started in the background inherits SIGINT ignored, and a
  // parent may pass any mask through exec: each row sets its own.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGALRM})
    signal(sig, SIG_DFL);
  sigset_t mask;
  sigemptyset(&mask);
  for (int sig : blocked) sigaddset(&mask, sig);
  // SIG_SETMASK replaces the inherited mask whole; SIG_BLOCK would only add to whatever the parent
  // had blocked.
  sigprocmask(SIG_SETMASK, &mask, nullptr);
}

// Exit statuses end at 255, so the two ranges cannot meet: exit(130) gives 130, while death by
// SIGINT (2) gives 256 + 2 = 258.
int status_of(int wstatus) {
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus)
                            : killed_by(WTERMSIG(wstatus));
}

namespace {

// Reads the child's standard output (when it is a pipe here) and standard
// error to their ends, both at once, so that neither can fill and stall
// the child. A console that closes early is given up after its first
// bytes; standard error is still read to its end.
void read_outputs(int out_fd, int err_fd, bool close_early, Result &result) {
  // poll() skips negative descriptors and leaves their revents 0, so -1 marks an end that is
  // finished or was never a pipe.
  pollfd ends[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string *const into[2] = {&result.out, &result.err};
  while (ends[0].fd >= 0 || ends[1].fd >= 0) {
    if (poll(ends, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (ends[i].fd < 0 || ends[i].revents == 0) continue;
      char chunk[65536];
      const ssize_t got = read(ends[i].fd, chunk, sizeof chunk);
      if (got > 0) into[i]->append(chunk, static_cast<std::size_t>(got));
      // A read of 0 means every write end is closed. With close_early the first chunk is kept and
      // the read end closed, so the child's next write meets a broken pipe.
      if (got <= 0 || (i == 0 && close_early)) {
        close(ends[i].fd);
        ends[i].fd = -1;
      }
    }
  }
  for (const pollfd &end : ends)
    if (end.fd >= 0) close(end.fd);
}

} // namespace

// The status stays -1 if a pipe cannot be made or the child cannot be forked.
Result run(const Launch &launch) {
  int pipe_fds[2] = {-1, -1};
  int err_fds[2] = {-1, -1};
  const bool piped = launch.console == Console::captured ||
                     launch.console == Console::closed_early;
  if (piped && pipe(pipe_fds) != 0) return {};
  if (pipe(err_fds) != 0) return {};

  std::vector<std::string> argv = launch.wrapper;
  const std::vector<std::string> start = command(launch.program);
  argv.insert(argv.end(), start.begin(), start.end());
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  const pid_t pid = start_child(std::move(argv), [&] {
    cap_file_size();
    // This comes before exec, so a relative program path containing a slash is looked up from
    // launch.dir. Status 126 tells a failed chdir from the 127 of a failed exec.
    if (!launch.dir.empty() && chdir(launch.dir.c_str()) != 0) _exit(126);
    // An ignored signal stays ignored across exec, which is how the program comes to inherit
    // SIG_IGN.
    signal(SIGPIPE, launch.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    dup2(err_fds[1], 2);
    close(err_fds[0]);
    close(err_fds[1]);
    switch (launch.console) {
    case Console::captured:
    case Console::closed_early:
      dup2(pipe_fds[1], 1);
      close(pipe_fds[0]);
      close(pipe_fds[1]);
      break;
    case Console::full: {
      // Every write to /dev/full fails with ENOSPC, as on a full disk.
      const int fd = open("/dev/full", O_WRONLY);
      dup2(fd, 1);
      close(fd);
      break;
    }
    case Console::closed: close(1); break;
    }
    if (launch.close_stdin) close(0);
  });

  Result result;
  // The parent must drop its own write ends, or the reads below would never see end of file.
  if (piped) close(pipe_fds[1]);
  close(err_fds[1]);
  // Reading comes before waiting: a child with more output than a pipe holds blocks until someone
  // reads, and would never exit.
  read_outputs(pipe_fds[0], err_fds[0], launch.console == Console::closed_early,
               result);
  result.status = wait_child(pid);
  std::string shown = "rowquill";
  for (const auto &a : launch.args) shown += " '" + a + "'";
  EXPECT_EQ(result.err, "") << "standard error of " << shown;
  return result;
}

Result run_args(std::vector<std::string> args, Console console) {
  Launch launch;
  launch.args = std::move(args);
  launch.console = console;
  return run(launch);
}

// A file that cannot be opened gives nullopt, while an empty one gives "", so callers can tell the
// two apart.
std::optional<std::string> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string &path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::vector<std::string> list_dir(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // directory_iterator promises no order; sorting lets a test compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> under_strace(std::vector<std::string> options) {
  // env sets the variable for strace and so for the program it starts, replacing any inherited
  // ASAN_OPTIONS as a whole.
  std::vector<std::string> argv = {"env", "ASAN_OPTIONS=detect_leaks=0",
                                   "strace"};
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

std::string last_line(const std::string &out) {
  // The search starts before the final character, to pass over the closing line break: for
  // "a\nbc\n" (size 5) it starts at 3, finds the break at 1 and returns "bc\n".
  const auto from = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
  return from == std::string::npos ? out : out.substr(from + 1);
}

namespace {

// For execvp in a forked child: made before the fork, pointing into `argv`.
std::vector<char *> exec_args(std::vector<std::string> &argv) {
  std::vector<char *> cargv;
  for (auto &a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  return cargv;
}

} // namespace

pid_t start_child(std::vector<std::string> argv,
                  const std::function<void()> &in_child) {
  std::vector<char *> cargv = exec_args(argv);
  const pid_t pid = fork();
  if (pid == 0) {
    in_child();
    execvp(cargv[0], cargv.data());
    // _exit() skips the exit handlers and stdio buffers copied from the parent, which exit() would
    // run and flush a second time.
    _exit(127);
  }
  return pid;
}

int wait_child(pid_t pid) {
  int wstatus = 0;
  if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) return -1;
  return status_of(wstatus);
}

bool exited(pid_t &pid, int &status) {
  int wstatus = 0;
  // With WNOHANG, waitpid() returns 0 while the child still runs, so the result is false; a pid of
  // 0 or less short-circuits to true.
  if (pid <= 0 || waitpid(pid, &wstatus, WNOHANG) != pid) return pid <= 0;
  status = status_of(wstatus);
  pid = -1;
  return true;
}

std::string terminal_trouble() {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
    return std::string("openpty: ") + strerror(errno);
  const bool named = ttyname(slave) != nullptr;
  // Saved at once, since the close() calls below may overwrite errno.
  const int error = errno;
  close(master);
  close(slave);
  return named ? "" : std::string("ttyname: ") + strerror(error);
}

int status_of(std::vector<std::string> argv) {
  return wait_child(start_child(std::move(argv), [] {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    close(null);
  }));
}

bool can_mount_tmpfs(const std::string &dir) {
  // The word after the script becomes $0, so dir arrives as $1 and needs no quoting of its own.
  // The mount goes away with its namespace when sh ends.
  return status_of({"unshare", "-m", "sh", "-c", "mount -t tmpfs tmpfs \"$1\"",
                    "sh", dir}) == 0;
}

std::string closed_console_trouble(bool stdin_too) {
  const int status = wait_child(
      start_child({"sh", "-c", "[ ! -e /proc/self/fd/1 ]"}, [stdin_too] {
        close(1);
        // With 0 closed as well, the first file opened takes 0 and only a second takes 1, so the
        // answer can differ from that with 1 alone closed.
        if (stdin_too) close(0);
      }));
  if (status < 0) return "cannot start sh";
  if (status == 0) return "";
  const char *preload = std::getenv("LD_PRELOAD");
  return std::string("a program started with descriptor 1 closed finds it "
                     "open (LD_PRELOAD=") +
         (preload != nullptr ? preload : "") + ")";
}

bool have(const char *command) {
  const std::string probe = std::string(command) + " --version >/dev/null 2>&1";
  // The command must exit 0 for --version, so one that rejects the option counts as absent.
  return std::system(probe.c_str()) == 0;
}

void TempDir::SetUp() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "rowquill-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
  // Beside the directory and not in it, so that list_dir(dir_) shows only what the test made.
  std::string errors = dir_ + "-stderr-XXXXXX";
  const int file = mkstemp(errors.data());
  ASSERT_GE(file, 0);
  stderr_path_ = errors;
  // Text buffered so far belongs to the real standard error, so it is flushed before descriptor 2
  // changes.
  std::fflush(stderr);
  // The copy is numbered 3 or higher, clear of the standard descriptors, and close-on-exec keeps
  // it out of the programs started.
  saved_stderr_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
  dup2(file, 2);
  close(file);
}

void TempDir::TearDown() {
  // Still -1 if SetUp() stopped before the redirection; then there is nothing to restore or check.
  if (saved_stderr_ >= 0) {
    std::fflush(stderr);
    dup2(saved_stderr_, 2);
    close(saved_stderr_);
    saved_stderr_ = -1;
    // A missing file reads as "(gone)", so it fails the check too.
    EXPECT_EQ(read_file(stderr_path_).value_or("(gone)"), "")
        << "standard error of what the test started";
    std::remove(stderr_path_.c_str());
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string TempDir::path(std::string_view name) const {
  return dir_ + "/" + std::string(name);
}

// Runs in dir_, so a relative name in args means the same file as path() of that name.
Result TempDir::rowquill(std::vector<std::string> args, Console console) {
  Launch launch;
  launch.args = std::move(args);
  launch.dir = dir_;
  launch.console = console;
  return run(launch);
}

} // namespace rq
