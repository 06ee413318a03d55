// Runs the built rowquill as a user would and looks at what it left behind.
#pragma once

#include "reference.hpp"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rq {

// The program the tests run, as this build makes it.
std::string binary();
std::string baseline_binary();     // the same program, x86-64 baseline loops
std::string portable_binary();     // the same program, portable line scan
std::string small_blocks_binary(); // the same, 100-byte reads, 64-byte writes
// The distinct builds of the program: where the CPU has no other scan or
// loops, the first alone.
std::vector<std::string> versions();
// The program built with the Windows program's records (CR LF), with this
// CPU's scan and with the portable scan and the smallest blocks.
std::vector<std::string> crlf_versions();

// A build for another CPU runs its programs under an emulator (qemu-user):
// the words that start `program`, its path last.
std::vector<std::string> command(const std::string &program);

// Where the child's standard output goes.
enum class Console {
  captured,     // a pipe read to its end
  full,         // /dev/full
  closed,       // no descriptor 1 at all
  closed_early, // a pipe whose reader takes a few bytes and quits
};

struct Launch {
  std::string program = binary(); // the build under test
  std::vector<std::string> args;  // after the program's name
  std::string dir;                // working directory
  Console console = Console::captured;
  std::vector<std::string> wrapper; // e.g. strace ..., run before rowquill
                                    // (and before its emulator, if any)
  bool ignore_sigpipe = false;      // inherited SIG_IGN
  bool close_stdin = false;
};

// A process that a signal ended, as a status: above any exit status, so
// that death by SIGINT is told from exit(130), which a shell loop over files
// would not stop at.
constexpr int killed_by(int signal) { return 256 + signal; }
// The status of a waited-for child, so.
int status_of(int wstatus);

struct Result {
  int status = -1; // exit status, or killed_by(signal)
  std::string out;
  std::string err; // standard error, wrapper's included
};

// Every run is checked to leave standard error empty: the program says
// everything on standard output, and a message on the wrong stream, or a
// sanitizer's report, fails the row that ran it.
Result run(const Launch &launch);
// For a forked child about to run the program: a fault that writes
// without end then dies of SIGXFSZ instead of filling the disk.
void cap_file_size();
// For a forked child about to run the program: it never outlives the test,
// its file size is capped, the stop signals, SIGPIPE and SIGALRM take their
// default action, and `blocked` are the only signals blocked.
void prepare_child(const std::vector<int> &blocked = {});
Result run_args(std::vector<std::string> args,
                Console console = Console::captured);

std::optional<std::string> read_file(const std::string &path);
void write_file(const std::string &path, std::string_view bytes);
std::vector<std::string> list_dir(const std::string &dir);
bool have(const char *command); // on PATH and runnable here

// strace with `options`, to run before rowquill: LeakSanitizer cannot work
// under ptrace and would fail a sanitizer build's run for its own reasons.
std::vector<std::string> under_strace(std::vector<std::string> options);

// The last line of the console, with its line break.
std::string last_line(const std::string &out);

// Every test starts its programs here: a forked child runs `in_child`
// (its descriptors, signals, working directory), then execs `argv`; the
// child's pid, or -1 when it could not be forked.
pid_t start_child(std::vector<std::string> argv,
                  const std::function<void()> &in_child);
// Waits for the child `pid`: its status, as status_of(int) tells it, or -1.
int wait_child(pid_t pid);
// Whether the child `pid` has ended, looked at without waiting; once it
// has, its status goes to `status` and `pid` becomes -1. No child (-1)
// counts as ended.
bool exited(pid_t &pid, int &status);

// Why no pseudo-terminal can be opened here, or "" if one can: a chroot
// may have no /dev/pts mounted.
std::string terminal_trouble();

// The exit status of `argv`, run with no console, or killed_by(signal).
int status_of(std::vector<std::string> argv);

// Whether a tmpfs can be mounted on `dir` in a mount namespace of its own:
// it takes real root, not fakeroot's.
bool can_mount_tmpfs(const std::string &dir);

// Why a program started here with descriptor 1 closed (and 0 too, if
// `stdin_too`) would find it open after all, or "" if it would not. A
// library preloaded into every program (LD_PRELOAD: faketime's) may open
// a file as it starts, which takes the lowest free descriptor.
std::string closed_console_trouble(bool stdin_too);

// Each test gets a fresh directory of its own. Whatever a program that the
// test starts by a fork of its own (not through run()) says on standard
// error goes to a file beside it, which must be empty when the test ends.
class TempDir : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  std::string path(std::string_view name) const;
  Result rowquill(std::vector<std::string> args,
                  Console console = Console::captured);
  std::string dir_;

private:
  std::string stderr_path_;
  int saved_stderr_ = -1;
};

} // namespace rq
