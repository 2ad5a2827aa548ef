#include "core/supervisor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/engine_locator.hpp"
#include "core/http_client.hpp"

namespace pexora::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kStatusLimit = 2s;

enum class CheckOutcome { alive, exited, missing, skipped };

CheckOutcome check_child(App& app) {
  auto guard = app.state.lock();
  if (guard.poisoned()) return CheckOutcome::skipped;
  auto& child = guard.child();
  // A restart or wake-up between its kill and its start: the engine is being replaced.
  if (!child && guard.replacements() > 0) return CheckOutcome::alive;
  if (!child) return CheckOutcome::missing;
  ExitQuery q = child->try_wait();
  if (q.kind != ExitQuery::Kind::exited) return CheckOutcome::alive;
  child.reset();
  return CheckOutcome::exited;
}

StartOutcome start_locked(App& app, EngineState::Guard& guard) {
  if (guard.poisoned()) {
    app.log->error("engine lock poisoned");
    return {StartOutcome::Kind::refused, {}};
  }
  if (guard.quitting()) return {StartOutcome::Kind::refused, {}};
  if (guard.child()) return {StartOutcome::Kind::kept, {}};
  auto started = spawn_engine(app);
  if (auto* err = std::get_if<ErrorText>(&started)) {
    return {StartOutcome::Kind::failed, std::move(err->text)};
  }
  guard.child() = std::move(std::get<0>(started));
  return {StartOutcome::Kind::started, {}};
}

// Kills the recorded engine, pauses, and starts the next one. From the kill to the start the
// engine counts as being replaced, so a supervisor check in the pause neither probes nor starts;
// the replacement ends under the same lock as the start.
boost::asio::awaitable<StartOutcome> replace_engine(App& app, std::chrono::milliseconds pause) {
  {
    auto guard = app.state.lock();
    if (guard.poisoned()) co_return StartOutcome{StartOutcome::Kind::refused, {}};
    std::unique_ptr<EngineChild> child = std::move(guard.child());
    if (child) {
      child->kill();
      child->wait();
    }
    ++guard.replacements();
  }
  // Ends the replacement when the pause fails or the task is dropped inside it.
  struct Pending {
    App* app;
    ~Pending() {
      if (app != nullptr) --app->state.lock().replacements();
    }
  } pending{&app};
  co_await app.clock.sleep(pause);
  pending.app = nullptr;
  auto guard = app.state.lock();
  --guard.replacements();
  co_return start_locked(app, guard);
}

int open_engine_output(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Copies the engine's output from the pipe into the file until the engine has closed it; before
// a piece would take the file past kEngineOutputCap, the file moves to ".1" and a new one begins.
void copy_engine_output(int from, int to, const fs::path& path) {
  struct stat st {};
  std::uintmax_t size = ::fstat(to, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
  std::array<char, 16 * 1024> buffer{};
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (size > 0 && size + static_cast<std::uintmax_t>(n) > kEngineOutputCap) {
      ::close(to);
      fs::path previous = path;
      previous += ".1";
      std::error_code ec;
      fs::rename(path, previous, ec);
      to = open_engine_output(path);
      size = 0;
    }
    if (to >= 0) write_all(to, buffer.data(), static_cast<std::size_t>(n));
    size += static_cast<std::uintmax_t>(n);
  }
  ::close(from);
  if (to >= 0) ::close(to);
}

// The engine child together with the thread that copies its output; waiting for the child also
// waits until the last of its output is in the file.
class OutputCopyingChild final : public EngineChild {
 public:
  OutputCopyingChild(std::unique_ptr<EngineChild> child, int from, int to, fs::path path)
      : child_(std::move(child)),
        copier_([from, to, path = std::move(path)] { copy_engine_output(from, to, path); }) {}
  ~OutputCopyingChild() override {
    if (copier_.joinable()) copier_.detach();
  }
  OutputCopyingChild(const OutputCopyingChild&) = delete;
  OutputCopyingChild& operator=(const OutputCopyingChild&) = delete;

  int pid() const override { return child_->pid(); }
  ExitQuery try_wait() override { return child_->try_wait(); }
  void kill() override { child_->kill(); }
  void wait() override {
    child_->wait();
    if (copier_.joinable()) copier_.join();
  }

 private:
  std::unique_ptr<EngineChild> child_;
  std::thread copier_;
};

}  // namespace

std::chrono::milliseconds restart_backoff(std::uint32_t n) {
  if (n >= 4) return 8000ms;
  return std::chrono::milliseconds(500 << n);
}

std::variant<std::unique_ptr<EngineChild>, ErrorText> spawn_engine(App& app) {
  std::optional<fs::path> cwd = app.current_dir ? app.current_dir() : std::nullopt;
  auto command = locate_engine(app.resource_dir, cwd);
  if (!command) return ErrorText{std::string(kEngineNotFound)};

  std::error_code ec;
  fs::create_directories(app_support_dir(app.env), ec);
  fs::create_directories(logs_dir(app.env), ec);

  fs::path log_path = logs_dir(app.env) / "engine-stdout.log";
  int log_fd = open_engine_output(log_path);
  if (log_fd < 0)
    return ErrorText{std::string("Could not open engine log: ") + std::strerror(errno)};
  // The engine writes into a pipe; a thread of the shell copies it into the file and keeps the
  // file under its cap while the engine runs (its access log writes a line per request).
  int pipe_fds[2] = {-1, -1};
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    std::string text = std::string("Could not clone engine log: ") + std::strerror(errno);
    ::close(log_fd);
    return ErrorText{text};
  }
  const int out_fd = pipe_fds[1];
  const int err_fd = pipe_fds[1];

  Environment child_env = app.env;
  child_env.vars["PEXORA_COMPANION_PORT"] = std::to_string(kEnginePort);
  child_env.vars["PEXORA_COMPANION_DEV_OPEN"] = "0";
  // The engine's log has its own capped file; what reaches its output here is only what it
  // could not log (a crash report, a failed start).
  child_env.vars["PEXORA_COMPANION_LOG_STDERR"] = "0";
  // The engine ends with the shell, however the shell ends (a kill, a crash, a logout).
  child_env.vars["PEXORA_COMPANION_PARENT_PID"] = std::to_string(::getpid());

  LaunchSpec spec{command->program,    command->args, command->working_dir,
                  child_env.entries(), out_fd,        err_fd};
  std::variant<std::unique_ptr<EngineChild>, ErrorText> result;
  try {
    result = app.starter.start(spec);
  } catch (const std::system_error& e) {
    result = ErrorText{std::string("Failed to start device engine: ") + e.code().message()};
  } catch (const std::exception& e) {
    result = ErrorText{std::string("Failed to start device engine: ") + e.what()};
  }
  ::close(pipe_fds[1]);
  if (auto* child = std::get_if<std::unique_ptr<EngineChild>>(&result)) {
    *child = std::make_unique<OutputCopyingChild>(std::move(*child), pipe_fds[0], log_fd, log_path);
  } else {
    ::close(pipe_fds[0]);
    ::close(log_fd);
  }
  return result;
}

StartOutcome start_engine(App& app) {
  auto guard = app.state.lock();
  return start_locked(app, guard);
}

void kill_engine(App& app) {
  auto guard = app.state.lock();
  if (guard.poisoned()) return;
  std::unique_ptr<EngineChild> child = std::move(guard.child());
  if (!child) return;
  child->kill();
  child->wait();
}

std::optional<int> adopted_engine_pid(const fs::path& lock_file, std::uint16_t port) {
  // The engine writes {"pid": N, "port": P, ...} (one line, at most some tens of bytes).
  std::ifstream in(lock_file, std::ios::binary);
  std::string text(512, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  auto number_after = [&text](std::string_view key) -> std::optional<long> {
    const auto at = text.find(key);
    if (at == std::string::npos) return std::nullopt;
    std::size_t i = at + key.size();
    long value = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 9; ++i, ++digits) {
      value = value * 10 + (text[i] - '0');
    }
    if (digits == 0 || (i < text.size() && text[i] >= '0' && text[i] <= '9')) return std::nullopt;
    return value;
  };
  auto pid = number_after("{\"pid\": ");
  auto claimed_port = number_after(", \"port\": ");
  if (!pid || !claimed_port || *claimed_port != port || *pid <= 1) return std::nullopt;
  return static_cast<int>(*pid);
}

void stop_engine_for_quit(App& app) {
  {
    auto guard = app.state.lock();
    if (guard.poisoned()) return;
    guard.quitting() = true;
    std::unique_ptr<EngineChild> child = std::move(guard.child());
    if (child) {
      child->kill();
      child->wait();
    }
  }
  // An engine this shell found already running (one an earlier shell left behind) was adopted:
  // it ends with the shell too. Its lock file names it; it is ended only when that process is an
  // engine serving this port.
  auto pid = adopted_engine_pid(app_support_dir(app.env) / "companion.lock", app.engine_port);
  if (pid && process_runs(*pid, "pexora-engine")) {
    app.log->info("stopping the engine this shell adopted (pid {})", *pid);
    if (!terminate_process(*pid, 5s)) app.log->warn("the adopted engine {} did not end", *pid);
  }
}

boost::asio::awaitable<std::optional<std::string>> restart_engine(App& app) {
  StartOutcome outcome = co_await replace_engine(app, 400ms);
  if (outcome.kind == StartOutcome::Kind::failed) co_return outcome.error;
  if (outcome.kind != StartOutcome::Kind::refused) app.state.restart_attempts.store(0);
  co_return std::nullopt;
}

boost::asio::awaitable<void> ensure_engine_running(App& app) {
  if (co_await fetch_status_json(app)) co_return;
  bool second_chance = false;
  {
    auto guard = app.state.lock();
    if (guard.poisoned()) co_return;
    auto& child = guard.child();
    if (child) {
      if (child->try_wait().kind == ExitQuery::Kind::running) {
        second_chance = true;
      } else {
        child.reset();
      }
    }
  }
  if (second_chance) {
    co_await app.clock.sleep(900ms);
    if (co_await fetch_status_json(app)) co_return;
  }
  StartOutcome outcome = co_await replace_engine(app, 350ms);
  if (outcome.kind == StartOutcome::Kind::failed) {
    app.log->error("deep link engine start failed: {}", outcome.error);
  } else if (outcome.kind == StartOutcome::Kind::started) {
    app.state.restart_attempts.store(0);
    app.log->info("device engine started from deep link wake");
  }
}

boost::asio::awaitable<void> supervise_engine(App& app) {
  for (;;) {
    co_await app.clock.sleep(kSupervisorPeriod);
    CheckOutcome outcome = check_child(app);
    if (outcome == CheckOutcome::skipped || outcome == CheckOutcome::alive) continue;
    if (outcome == CheckOutcome::missing && co_await fetch_status_json(app)) continue;

    std::uint32_t n = app.state.restart_attempts.fetch_add(1);
    if (n >= kMaxAutomaticRestarts) {
      app.log->error("device engine crashed too many times; giving up");
      continue;
    }
    co_await app.clock.sleep(restart_backoff(n));
    // A restart or wake-up during the back-off may have started an engine already: then that
    // one is kept and nothing is started here.
    StartOutcome started = start_engine(app);
    if (started.kind == StartOutcome::Kind::failed) {
      app.log->error("engine restart failed: {}", started.error);
    } else if (started.kind == StartOutcome::Kind::started) {
      app.log->info("restarted device engine (attempt {})", n + 1);
    }
  }
}

boost::asio::awaitable<std::optional<nlohmann::json>> fetch_status_json(App& app) {
  HttpRequest request;
  request.port = app.engine_port;
  request.target = "/status";
  std::optional<nlohmann::json> result;
  try {
    HttpResponse response = co_await http_request(std::move(request), kStatusLimit);
    result = nlohmann::json::parse(response.body);
  } catch (const std::exception&) {
    result = std::nullopt;
  }
  co_return result;
}

}  // namespace pexora::shell
