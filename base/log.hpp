// The log of the engine and of the libraries below it: logger "pexora.companion" under "pexora",
// a size-rotated file (the engine's "companion.log") and a copy on standard error, one line
// format, and redaction of sensitive lines.
#pragma once

#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <string_view>

namespace pexora::logging {

// Configures the loggers and outputs once per process; later calls do nothing.
void configure_logging(spdlog::level::level_enum level, bool also_stderr,
                       const std::filesystem::path& file);

// The engine's logger, "pexora.companion". Usable before configuration (it then drops records).
spdlog::logger& log();

// Logs a message together with the failure: its description (type and text) on the lines that
// follow. Redaction looks at the message only; the failure's lines are always kept.
void log_failure(spdlog::level::level_enum level, std::string_view message,
                 const std::exception& failure);
void log_failure(spdlog::level::level_enum level, std::string_view message,
                 const std::exception_ptr& failure);

}  // namespace pexora::logging
