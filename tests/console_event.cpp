// Starts a console program and delivers console events to it as Windows
// does: a thread started in the program at kernel32's CtrlRoutine, with the
// event as its argument. wine_smoke.py builds it with the mingw toolchain.
//
// usage: console_event WIRING PROGRAM [ARGUMENT...]
//   WIRING  -          the program gets this one's console and output
//           in:NAME    \\.\pipe\NAME is made first, for the program to read
//           out:NAME   \\.\pipe\NAME is made first and not read until a
//                      drain command, for the program to write
//           stalled:N  the program's standard output is a pipe that stops
//                      being read after N bytes; "stalled" is then printed
//                      on this one's standard output (stalled:N:SIZE: the
//                      pipe holds SIZE bytes, not 4096)
//           closed:N   the program's standard output is a pipe whose reader
//                      goes away after N bytes
//           A+B        both: a pipe (in: or out:) and a standard output
//                      (stalled: or closed:)
// It then takes commands on its standard input, one a line:
//   feed HEX      writes the bytes to the in: pipe
//   end           closes the in: pipe
//   race N US HEX delivers event N, writes the bytes to the in: pipe US
//                 microseconds later, then waits until the program has
//                 read them all or has gone, and prints "read", "unread"
//                 or "read or ended" on standard error
//   type HEX      types the bytes at this one's console, for the program
//                 to read there (CON): LF is the Enter key, 1A Ctrl+Z, and
//                 any other byte, CR included, a character typed as such
//   pending       waits until the program has written to the out: pipe
//   held N        waits until the stalled: pipe holds N bytes unread
//   pause MS      waits MS milliseconds, as a reader that pauses
//   drain FILE [N MS]  reads the out: pipe to its end onto the end of
//                 FILE; the first N reads (4096 bytes at most each) each
//                 wait MS milliseconds first
//   take FILE N   makes N such reads onto the end of FILE, and stops
//   event N,N...  delivers the events one right after another (0 Ctrl+C,
//                 1 Ctrl+Break, 2 close, 5 logoff, 6 shutdown)
//   stop N        delivers event N, waits until the program's routines for
//                 it have returned (the program has taken note of it) and
//                 any thread they started is there (a second at most), and
//                 prints "stopped" on standard output
// A wait that does not end in a minute prints "timed out: COMMAND" on
// standard error. At the end of its input it waits for the program, prints
// "exit 0x%08lX" on standard error and ends with the program's exit code.

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

std::wstring quoted(const wchar_t *arg) {
  std::wstring out = L"\"";
  for (const wchar_t *c = arg;; ++c) {
    std::size_t slashes = 0;
    while (*c == L'\\') ++slashes, ++c;
    if (*c == L'\0') {
      out.append(slashes * 2, L'\\');
      break;
    }
    if (*c == L'"') slashes = slashes * 2 + 1;
    out.append(slashes, L'\\');
    out += *c;
  }
  return out + L"\"";
}

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "console_event: %s failed (%lu)\n", what, GetLastError());
  std::exit(125);
}

// The thread that runs the program's console routines for `event`.
HANDLE delivered(HANDLE process, DWORD event) {
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
  if (routine == nullptr) fail("GetProcAddress(CtrlRoutine)");
  const HANDLE thread = CreateRemoteThread(process, nullptr, 0, routine,
                                           reinterpret_cast<void *>(static_cast<ULONG_PTR>(event)),
                                           0, nullptr);
  if (thread == nullptr) fail("CreateRemoteThread");
  return thread;
}

void deliver(HANDLE process, DWORD event) { CloseHandle(delivered(process, event)); }

std::string unhexed(const char *hex) {
  std::string bytes;
  for (; hex[0] != '\0' && hex[1] != '\0'; hex += 2)
    bytes += static_cast<char>(std::strtoul(std::string(hex, 2).c_str(), nullptr, 16));
  return bytes;
}

struct Reader {
  HANDLE pipe;
  unsigned long keep; // bytes read before the reading stops
  bool close;         // the read end is then closed, not kept
};

DWORD WINAPI read_then_close(void *arg) {
  auto *reader = static_cast<Reader *>(arg);
  char buffer[4096];
  unsigned long seen = 0;
  while (seen < reader->keep) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<unsigned long>(sizeof buffer, reader->keep - seen));
    if (ReadFile(reader->pipe, buffer, want, &got, nullptr) == 0 || got == 0) break;
    seen += got;
  }
  if (reader->close) {
    CloseHandle(reader->pipe);
  } else {
    std::printf("stalled\n");
    std::fflush(stdout);
  }
  return 0;
}

HANDLE appended(const char *name) {
  const HANDLE file = CreateFileA(name, FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("CreateFile");
  return file;
}

// One read of 4096 bytes at most from `pipe` into `file`; false at the
// pipe's end.
bool read_into(HANDLE file, HANDLE pipe) {
  char buffer[4096];
  DWORD got = 0;
  if (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) == 0 || got == 0) return false;
  DWORD put = 0;
  if (WriteFile(file, buffer, got, &put, nullptr) == 0 || put != got) fail("WriteFile");
  return true;
}

std::set<DWORD> threads_of(DWORD process) {
  std::set<DWORD> ids;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more != 0;
       more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == process) ids.insert(entry.th32ThreadID);
  CloseHandle(snapshot);
  return ids;
}

// Waits until `done` holds, for a minute at most.
template <typename Done> void bounded(const char *command, Done done) {
  const ULONGLONG until = GetTickCount64() + 60000;
  while (!done()) {
    if (GetTickCount64() > until) {
      std::fprintf(stderr, "timed out: %s\n", command);
      return;
    }
    Sleep(1);
  }
}

} // namespace

int wmain(int argc, wchar_t *argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: console_event WIRING PROGRAM [ARGUMENT...]\n");
    return 125;
  }
  const std::wstring wiring = argv[1];
  std::wstring command;
  for (int i = 2; i < argc; ++i) command += (i > 2 ? L" " : L"") + quoted(argv[i]);

  STARTUPINFOW start{};
  start.cb = sizeof start;
  HANDLE pipe = INVALID_HANDLE_VALUE; // the in: or out: pipe
  HANDLE output_read = nullptr;
  HANDLE output_write = nullptr;
  BOOL inherit = FALSE;
  bool close_output = false; // closed:, not stalled:
  unsigned long keep = 0;
  for (std::size_t at = 0; wiring != L"-" && at <= wiring.size();) {
    std::size_t end = wiring.find(L'+', at);
    if (end == std::wstring::npos) end = wiring.size();
    const std::wstring part = wiring.substr(at, end - at);
    at = end + 1;
    if (part.rfind(L"in:", 0) == 0 || part.rfind(L"out:", 0) == 0) {
      const bool in = part[0] == L'i';
      const std::wstring name = L"\\\\.\\pipe\\" + part.substr(in ? 3 : 4);
      pipe = CreateNamedPipeW(name.c_str(), in ? PIPE_ACCESS_DUPLEX : PIPE_ACCESS_INBOUND,
                              PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
      if (pipe == INVALID_HANDLE_VALUE) fail("CreateNamedPipe");
    } else if (part.rfind(L"stalled:", 0) == 0 || part.rfind(L"closed:", 0) == 0) {
      SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
      const std::size_t size_at = part.find(L':', part.find(L':') + 1);
      const DWORD size =
          size_at == std::wstring::npos ? 4096 : std::wcstoul(part.c_str() + size_at + 1, nullptr, 10);
      if (CreatePipe(&output_read, &output_write, &inheritable, size) == 0) fail("CreatePipe");
      SetHandleInformation(output_read, HANDLE_FLAG_INHERIT, 0);
      start.dwFlags = STARTF_USESTDHANDLES;
      start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
      start.hStdOutput = output_write;
      start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
      inherit = TRUE;
      close_output = part[0] == L'c';
      keep = std::wcstoul(part.c_str() + part.find(L':') + 1, nullptr, 10);
    } else {
      std::fprintf(stderr, "console_event: unknown wiring\n");
      return 125;
    }
  }

  PROCESS_INFORMATION started{};
  if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, inherit, 0, nullptr, nullptr,
                     &start, &started) == 0)
    fail("CreateProcess");
  CloseHandle(started.hThread);
  if (output_write != nullptr) CloseHandle(output_write);
  Reader reader{output_read, keep, close_output};
  if (output_read != nullptr) {
    const HANDLE thread = CreateThread(nullptr, 0, read_then_close, &reader, 0, nullptr);
    if (thread == nullptr) fail("CreateThread");
    CloseHandle(thread);
  }
  if (pipe != INVALID_HANDLE_VALUE && ConnectNamedPipe(pipe, nullptr) == 0 &&
      GetLastError() != ERROR_PIPE_CONNECTED)
    fail("ConnectNamedPipe");

  char line[1 << 16];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (std::strncmp(line, "feed ", 5) == 0) {
      const std::string bytes = unhexed(line + 5);
      DWORD put = 0;
      if (WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) == 0)
        fail("WriteFile");
    } else if (std::strncmp(line, "race ", 5) == 0) {
      char *rest = nullptr;
      const DWORD event = std::strtoul(line + 5, &rest, 10);
      const long long after = std::strtoll(rest, &rest, 10);
      const std::string bytes = unhexed(rest + (*rest == ' ' ? 1 : 0));
      const auto send = [&] {
        DWORD put = 0;
        return WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &put,
                         nullptr) != 0 &&
               put == bytes.size();
      };
      // A negative US: the bytes first, and the event that long after.
      bool written = true;
      if (after < 0)
        written = send();
      else
        deliver(started.hProcess, event);
      LARGE_INTEGER now, start, ticks;
      QueryPerformanceFrequency(&ticks);
      QueryPerformanceCounter(&start);
      do QueryPerformanceCounter(&now);
      while ((now.QuadPart - start.QuadPart) * 1000000 < std::llabs(after) * ticks.QuadPart);
      if (after < 0)
        deliver(started.hProcess, event);
      else
        written = send();
      // A pipe's flush waits until its reader has taken every byte, or
      // has gone. Wine's flush also returns as if they had been taken when
      // the program closes the pipe during it, a moment before its process
      // has ended: taken or not, then, is not known. Once the pipe's other
      // end is closed, it cannot be looked at.
      const bool flushed = written && FlushFileBuffers(pipe) != 0;
      DWORD held = 0;
      const bool open =
          PeekNamedPipe(pipe, nullptr, 0, nullptr, &held, nullptr) != 0 &&
          WaitForSingleObject(started.hProcess, 0) == WAIT_TIMEOUT;
      std::fprintf(stderr, "%s\n", !flushed ? "unread" : open ? "read" : "read or ended");
    } else if (std::strncmp(line, "type ", 5) == 0) {
      const HANDLE console = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
      if (console == INVALID_HANDLE_VALUE) fail("CreateFile(CONIN$)");
      for (const char c : unhexed(line + 5)) {
        INPUT_RECORD keys[2]{};
        for (int down = 0; down < 2; ++down) {
          KEY_EVENT_RECORD &key = keys[down].Event.KeyEvent;
          keys[down].EventType = KEY_EVENT;
          key.bKeyDown = down == 0;
          key.wRepeatCount = 1;
          key.uChar.UnicodeChar = c == '\n' ? L'\r' : static_cast<unsigned char>(c);
          key.wVirtualKeyCode = c == '\n' ? VK_RETURN : c == '\x1a' ? 'Z' : VK_PACKET;
          key.dwControlKeyState = c == '\x1a' ? LEFT_CTRL_PRESSED : 0;
        }
        DWORD put = 0;
        if (WriteConsoleInputW(console, keys, 2, &put) == 0) fail("WriteConsoleInput");
      }
      CloseHandle(console);
    } else if (std::strcmp(line, "pending") == 0) {
      bounded(line, [&] {
        DWORD held = 0;
        return PeekNamedPipe(pipe, nullptr, 0, nullptr, &held, nullptr) == 0 || held > 0;
      });
    } else if (std::strncmp(line, "held ", 5) == 0) {
      const unsigned long want = std::strtoul(line + 5, nullptr, 10);
      bounded(line, [&] {
        DWORD held = 0;
        return PeekNamedPipe(output_read, nullptr, 0, nullptr, &held, nullptr) == 0 ||
               held >= want;
      });
    } else if (std::strncmp(line, "pause ", 6) == 0) {
      Sleep(std::strtoul(line + 6, nullptr, 10));
    } else if (std::strncmp(line, "drain ", 6) == 0) {
      char name[MAX_PATH] = {};
      unsigned long slow = 0;
      unsigned long pause = 0;
      std::sscanf(line + 6, "%259s %lu %lu", name, &slow, &pause);
      const HANDLE file = appended(name);
      bool more = true;
      for (; slow > 0 && more; --slow) {
        Sleep(pause);
        more = read_into(file, pipe);
      }
      while (more) more = read_into(file, pipe);
      CloseHandle(file);
    } else if (std::strncmp(line, "take ", 5) == 0) {
      char name[MAX_PATH] = {};
      unsigned long reads = 0;
      std::sscanf(line + 5, "%259s %lu", name, &reads);
      const HANDLE file = appended(name);
      for (bool more = true; reads > 0 && more; --reads) more = read_into(file, pipe);
      CloseHandle(file);

    } else if (std::strcmp(line, "end") == 0) {
      CloseHandle(pipe);
      pipe = INVALID_HANDLE_VALUE;
    } else if (std::strncmp(line, "stop ", 5) == 0) {
      const std::set<DWORD> before = threads_of(started.dwProcessId);
      const HANDLE thread = delivered(started.hProcess, std::strtoul(line + 5, nullptr, 10));
      if (WaitForSingleObject(thread, 60000) != WAIT_OBJECT_0)
        std::fprintf(stderr, "timed out: %s\n", line);
      const DWORD routine = GetThreadId(thread);
      CloseHandle(thread);
      // A thread that the routine started to watch the program goes on:
      // it is running by the time "stopped" is read.
      const ULONGLONG until = GetTickCount64() + 1000;
      for (bool started_one = false; !started_one && GetTickCount64() < until; Sleep(1))
        for (const DWORD id : threads_of(started.dwProcessId))
          started_one |= id != routine && before.count(id) == 0;
      std::printf("stopped\n");
      std::fflush(stdout);
    } else if (std::strncmp(line, "event ", 6) == 0) {
      for (char *at = line + 6; *at != '\0';) {
        char *next = nullptr;
        deliver(started.hProcess, std::strtoul(at, &next, 10));
        at = *next == ',' ? next + 1 : next;
      }
    } else {
      std::fprintf(stderr, "console_event: unknown command %s\n", line);
    }
  }
  WaitForSingleObject(started.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(started.hProcess, &code);
  std::fprintf(stderr, "exit 0x%08lX\n", code);
  return static_cast<int>(code);
}
