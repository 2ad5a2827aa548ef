#include "companion/process.hpp"

#if defined(_WIN32)
#include <windows.h>

#include <algorithm>

namespace pexora {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kOutputLimit = 1 << 20;  // more output than this is read and dropped

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// One argument quoted the way the C runtime splits a command line back into argv.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');  // before the closing quote
  line += L'"';
}

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() {
    if (h_) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

void append_limited(std::string& output, const char* data, std::size_t n) {
  if (output.size() < kOutputLimit) output.append(data, std::min(n, kOutputLimit - output.size()));
}

// Reads what the pipe holds now, without blocking; false once it is closed.
bool drain(HANDLE pipe, std::string& output) {
  char buf[4096];
  while (true) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) return true;
    DWORD n = 0;
    if (!::ReadFile(pipe, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr) || n == 0)
      return false;
    append_limited(output, buf, n);
  }
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ProgramResult result;
  if (argv.empty()) return result;

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle read_end, write_end;
  if (!::CreatePipe(read_end.out(), write_end.out(), &inherit, 0)) return result;
  ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr));
  // A job, so that a time-out ends everything the program started.
  Handle job(::CreateJobObjectW(nullptr, nullptr));

  std::wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line += L' ';
    append_quoted(line, widen(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul.get();
  si.hStdOutput = write_end.get();
  si.hStdError = write_end.get();
  PROCESS_INFORMATION pi{};
  // Found on the PATH as posix_spawnp would; CREATE_NO_WINDOW keeps a console from flashing up.
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return result;
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  if (job.get()) ::AssignProcessToJobObject(job.get(), process.get());
  ::ResumeThread(thread.get());
  write_end.reset();
  result.started = true;

  const auto deadline = Clock::now() + limit;
  bool ended = false;
  bool open = true;
  while (true) {
    if (open) open = drain(read_end.get(), result.output);
    if (ended) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    // Wake up now and then to take output, so that a full pipe never stalls the program.
    const DWORD wait = static_cast<DWORD>(std::min<long long>(left, open ? 10 : 100));
    ended = ::WaitForSingleObject(process.get(), wait) == WAIT_OBJECT_0;
  }
  if (!ended) {
    result.timed_out = true;
    if (job.get()) ::TerminateJobObject(job.get(), 1);
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    return result;
  }
  DWORD code = 0;
  result.exit_code = ::GetExitCodeProcess(process.get(), &code) ? static_cast<int>(code) : -1;
  return result;
}

}  // namespace pexora

#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace pexora {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kOutputLimit = 1 << 20;  // more output than this is read and dropped

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Waits for the child without blocking past the deadline; true once it has been reaped.
bool reap(pid_t pid, int& status, bool block) {
  while (true) {
    const pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {  // ECHILD: someone else reaped it
      status = -1;
      return true;
    }
    return false;
  }
}

int exit_code_of(int status) {
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);  // ended by a signal
  return -1;
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ProgramResult result;
  if (argv.empty()) return result;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  const int read_end = fds[0], write_end = fds[1];

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, write_end, 1);
  posix_spawn_file_actions_adddup2(&setup.actions, write_end, 2);
  // Its own process group, so that a time-out ends everything it started.
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  ::close(write_end);
  if (rc != 0) {
    ::close(read_end);
    return result;
  }
  result.started = true;

  const auto deadline = Clock::now() + limit;
  int status = 0;
  bool reaped = false;
  bool open = true;
  char buf[4096];
  while (open) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{read_end, POLLIN, 0};
    // Wake up now and then: the child may have ended while something it started keeps the
    // pipe open.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    if (r < 0 && errno != EINTR) break;
    if (r > 0) {
      const ssize_t n = ::read(read_end, buf, sizeof buf);
      if (n > 0) {
        if (result.output.size() < kOutputLimit)
          result.output.append(
              buf, std::min(static_cast<std::size_t>(n), kOutputLimit - result.output.size()));
        continue;
      }
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) open = false;
    }
    if (!reaped && reap(pid, status, false)) {
      reaped = true;
      // Take what is already in the pipe, then stop waiting for stragglers.
      ::fcntl(read_end, F_SETFL, O_NONBLOCK);
      ssize_t n;
      while ((n = ::read(read_end, buf, sizeof buf)) > 0)
        if (result.output.size() < kOutputLimit)
          result.output.append(
              buf, std::min(static_cast<std::size_t>(n), kOutputLimit - result.output.size()));
      break;
    }
  }
  ::close(read_end);

  if (!reaped) {
    // The pipe closed (or the time ran out): wait for the child up to the deadline.
    while (!reaped && Clock::now() < deadline) {
      reaped = reap(pid, status, false);
      if (!reaped) ::usleep(5000);
    }
  }
  if (!reaped) {
    result.timed_out = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    reap(pid, status, true);
    return result;
  }
  result.exit_code = exit_code_of(status);
  return result;
}

}  // namespace pexora
#endif
