/*
 * Runs background tasks on the shell's runtime, logging the failures that escape them, and builds
 * the shell's logger.
 */
#include "core/app.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <exception>

namespace pexora::shell {

void spawn_task(App& app, std::function<boost::asio::awaitable<void>()> task) {
  // A copy of the shared pointer, so the completion handler does not need `app` when the task
  // ends.
  auto log = app.log;
  boost::asio::co_spawn(boost::asio::make_strand(app.executor), std::move(task),
                        [log](std::exception_ptr e) {
                          if (!e) return;
                          try {
                            std::rethrow_exception(e);
                          } catch (const std::exception& ex) {
                            log->error("task failed: {}", ex.what());
                          } catch (...) {
                            log->error("task failed");
                          }
                        });
}

std::shared_ptr<spdlog::logger> make_shell_logger() {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("pexora.shell", sink);
  logger->set_pattern("%Y-%m-%d %H:%M:%S %^%l%$ %v");
  logger->set_level(spdlog::level::info);
  // Throws if the name is already registered, so a second call in one process fails.
  spdlog::register_logger(logger);
  // Must follow set_level, or info would overwrite the environment's choice, such as
  // SPDLOG_LEVEL=debug.
  spdlog::cfg::load_env_levels();
  return logger;
}

}  // namespace pexora::shell
