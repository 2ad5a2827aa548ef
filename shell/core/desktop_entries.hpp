// The XDG desktop entries of the shell: the launch-at-login entry and the entry that
// registers the "pexora" URL scheme.
#pragma once

#include <filesystem>
#include <string>

#include "core/environment.hpp"

namespace pexora::shell {

inline constexpr const char* kDesktopFileName = "pexora-companion.desktop";

// The program path as one argument of an Exec line.
std::string exec_argument(const std::filesystem::path& program);

// [Desktop Entry] text that starts `program` with no arguments at login.
std::string autostart_entry(const std::filesystem::path& program);
// [Desktop Entry] text that hands pexora: links to `program` (Exec ... %u).
std::string scheme_handler_entry(const std::filesystem::path& program);

// XDG_CONFIG_HOME/autostart (or HOME/.config/autostart) + pexora-companion.desktop.
std::filesystem::path autostart_file(const Environment& env);
// XDG_DATA_HOME/applications (or HOME/.local/share/applications) + pexora-companion.desktop.
std::filesystem::path user_applications_file(const Environment& env);

// Writes the autostart entry (replacing one the user removed or changed); false on failure.
bool enable_launch_at_login(const Environment& env, const std::filesystem::path& program);

// Writes `text` to `path` through a temporary file and a rename; false on failure.
bool write_file_atomic(const std::filesystem::path& path, const std::string& text);

}  // namespace pexora::shell
