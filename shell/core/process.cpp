/*
 * Starts the engine with posix_spawn and tracks it as a child until its exit status is collected.
 * PosixProcessStarter::start hands out a PosixChild, whose try_wait, kill and wait share status_
 * under mutex_; once it is set, they make no further system call on the pid. process_runs and
 * terminate_process work from a bare pid instead and keep no state.
 */
#include "core/process.hpp"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace pexora::shell {
namespace {

std::string signal_name(int sig) {
  // sigabbrev_np gives the name without its prefix, such as KILL, and null for an unknown signal,
  // which is then shown by its number.
  const char* abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(sig);
}

class PosixChild : public EngineChild {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}

  int pid() const override { return pid_; }

  ExitQuery try_wait() override {
    std::lock_guard lock(mutex_);
    // waitpid hands out an exit status once, so the stored one answers every later call.
    if (status_) return {ExitQuery::Kind::exited, describe_wait_status(*status_)};
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return {ExitQuery::Kind::exited, describe_wait_status(status)};
    }
    if (r == 0) return {ExitQuery::Kind::running, {}};
    return {ExitQuery::Kind::failed, std::strerror(errno)};
  }

  void kill() override {
    std::lock_guard lock(mutex_);
    // After the status is collected, the kernel may give the pid to another process, so no signal
    // is sent then. The killed child still has to be collected with wait or try_wait.
    if (!status_) ::kill(pid_, SIGKILL);
  }

  // Holds mutex_ until the child ends, so try_wait and kill block on other threads meanwhile; a
  // child that has to be stopped needs kill first.
  void wait() override {
    std::lock_guard lock(mutex_);
    if (status_) return;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) status_ = status;
  }

 private:
  pid_t pid_;
  std::mutex mutex_;
  std::optional<int> status_;
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// The runtime's threads block every signal; the engine must start with none blocked and
// with default handling, whichever thread starts it.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    // A signal that the parent ignores stays ignored across exec, so these four are reset by name.
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags posix_spawn would disregard the mask and the default set stored above.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

bool process_runs(int pid, const std::string& name) {
  if (pid <= 1) return false;
  std::error_code ec;
  const std::filesystem::path exe =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  // A process that has ended, or whose link may not be read, sets ec and counts as not running.
  return !ec && exe.filename() == name;
}

// Blocks the calling thread for about the grace period plus one second at worst. True means that
// the pid no longer exists.
bool terminate_process(int pid, std::chrono::milliseconds grace) {
  // For kill, 0 and negative numbers address groups of processes, and 1 is the init process.
  if (pid <= 1) return false;
  // Signal 0 delivers nothing and only tests for existence. ESRCH alone means gone; EPERM would
  // mean that the process exists but may not be signalled.
  auto gone = [pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; };
  if (::kill(pid, SIGTERM) != 0) return gone();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (gone()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  // 50 rounds of 20 ms give SIGKILL about a second to take effect.
  for (int i = 0; i < 50 && !gone(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return gone();
}

// An exit code of 1 gives "exit status: 1", and a kill gives "signal: 9 (SIGKILL)".
std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    return "signal: " + std::to_string(sig) + " (" + signal_name(sig) + ")";
  }
  return "wait status: " + std::to_string(status);
}

std::unique_ptr<EngineChild> PosixProcessStarter::start(const LaunchSpec& spec) {
  FileActions fa;
  // A negative descriptor leaves the child with the stream it inherits.
  if (spec.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa.actions, spec.stdout_fd, 1);
  if (spec.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&fa.actions, spec.stderr_fd, 2);
  if (!spec.working_dir.empty()) {
    // The directory changes before the program is executed, so a relative program path is looked
    // up from there.
    posix_spawn_file_actions_addchdir_np(&fa.actions, spec.working_dir.c_str());
  }

  // argv and envp point into program, args and env, so these copies must stay unchanged until
  // posix_spawn returns.
  std::string program = spec.program.string();
  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> args = spec.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = spec.env;
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnAttributes sa;
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa.actions, &sa.attr, argv.data(), envp.data());
  // posix_spawn returns the error number itself, so rc is used here instead of errno.
  if (rc != 0) throw std::system_error(rc, std::generic_category());
  return std::make_unique<PosixChild>(pid);
}

}  // namespace pexora::shell
