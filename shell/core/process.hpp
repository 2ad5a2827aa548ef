// The engine child process and the way it is started, behind interfaces so that tests can
// stand in for real processes.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pexora::shell {

// The answer of a non-waiting exit query.
struct ExitQuery {
  enum class Kind { running, exited, failed };
  Kind kind = Kind::running;
  std::string text;  // exited: the exit status in words; failed: the error
};

class EngineChild {
 public:
  virtual ~EngineChild() = default;
  virtual int pid() const = 0;
  // Asks without waiting whether the process has ended; once it has been reaped, the recorded
  // exit status is reported again.
  virtual ExitQuery try_wait() = 0;
  // Sends SIGKILL unless the process has been reaped already; failures are ignored.
  virtual void kill() = 0;
  // Blocks until the process has ended and reaps it; failures are ignored.
  virtual void wait() = 0;
};

struct LaunchSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  std::vector<std::string> env;  // "NAME=value" entries, the whole environment of the child
  int stdout_fd = -1;
  int stderr_fd = -1;
};

class ProcessStarter {
 public:
  virtual ~ProcessStarter() = default;
  // Starts the process; throws std::system_error when it cannot be started.
  virtual std::unique_ptr<EngineChild> start(const LaunchSpec& spec) = 0;
};

// Starts real processes with posix_spawn.
class PosixProcessStarter : public ProcessStarter {
 public:
  std::unique_ptr<EngineChild> start(const LaunchSpec& spec) override;
};

// Processes the shell did not start itself (an engine an earlier start left running): whether
// `pid` runs an executable named `name` (read from /proc; false where that cannot be told), and
// ending one: SIGTERM, up to `grace` for it to end, then SIGKILL. True once it is gone.
bool process_runs(int pid, const std::string& name);
bool terminate_process(int pid, std::chrono::milliseconds grace);

// "exit status: 3", "signal: 9 (SIGKILL)".
std::string describe_wait_status(int status);

}  // namespace pexora::shell
