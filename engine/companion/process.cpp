#include "companion/process.hpp"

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
