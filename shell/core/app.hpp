// The application handle: everything the shell's operations reach, with the runtime, the
// clock, the process starter and the platform supplied by the caller.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/engine_state.hpp"
#include "core/environment.hpp"
#include "core/platform.hpp"
#include "core/process.hpp"

namespace pexora::shell {

inline constexpr std::uint16_t kEnginePort = 8765;

struct App {
  boost::asio::any_io_executor executor;  // the multi-threaded runtime
  Platform& platform;
  Clock& clock;
  ProcessStarter& starter;
  std::shared_ptr<spdlog::logger> log;
  Environment env;
  std::optional<std::filesystem::path> resource_dir;
  std::function<std::optional<std::filesystem::path>()> current_dir;
  std::string web_app_url;
  std::uint16_t engine_port = kEnginePort;
  EngineState state;
};

// Runs a task on its own strand of the runtime and does not wait for it. A failure that
// escapes the task is logged.
void spawn_task(App& app, std::function<boost::asio::awaitable<void>()> task);

// The shell's log: "[level] message" on standard error, level info and above unless
// SPDLOG_LEVEL says otherwise.
std::shared_ptr<spdlog::logger> make_shell_logger();

}  // namespace pexora::shell
