// The engine's log: logger "pexora.companion" under "pexora", a size-rotated "companion.log"
// and a copy on standard error, one line format, and redaction of sensitive lines.
#pragma once

#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>

namespace pexora::logging {

// Configures the loggers and outputs once per process; later calls do nothing.
// The log file defaults to paths::log_file().
void configure_logging(spdlog::level::level_enum level = spdlog::level::info,
                       bool also_stderr = true,
                       std::optional<std::filesystem::path> file = std::nullopt);

// The engine's logger, "pexora.companion". Usable before configuration (it then drops records).
spdlog::logger& log();

// Logs a message together with the failure: its description (type and text) on the lines that
// follow. Redaction looks at the message only; the failure's lines are always kept.
void log_failure(spdlog::level::level_enum level, std::string_view message,
                 const std::exception& failure);
void log_failure(spdlog::level::level_enum level, std::string_view message,
                 const std::exception_ptr& failure);

}  // namespace pexora::logging
