// The XDG desktop entries of the shell: the launch-at-login entry and the entry that
// registers the "pexora" URL scheme. The scheme's entry has a name of its own: an entry in the
// user's applications folder with the package's name would hide the package's menu entry.
#pragma once

#include <filesystem>
#include <string>

#include "core/environment.hpp"

namespace pexora::shell {

inline constexpr const char* kDesktopFileName = "pexora-companion.desktop";
inline constexpr const char* kSchemeHandlerFileName = "pexora-companion-links.desktop";

// The program path as one argument of an Exec line.
std::string exec_argument(const std::filesystem::path& program);

// [Desktop Entry] text that starts `program` with no arguments at login. Both entries carry
// TryExec: once the program is removed, desktops ignore them.
std::string autostart_entry(const std::filesystem::path& program);
// [Desktop Entry] text that hands pexora: links to `program` (Exec ... %u), hidden from menus.
std::string scheme_handler_entry(const std::filesystem::path& program);

// XDG_CONFIG_HOME/autostart (or HOME/.config/autostart) + pexora-companion.desktop.
std::filesystem::path autostart_file(const Environment& env);
// XDG_DATA_HOME/applications (or HOME/.local/share/applications) +
// pexora-companion-links.desktop.
std::filesystem::path user_applications_file(const Environment& env);

// Removes the scheme entry earlier versions wrote under the package entry's name, when the file
// there is that entry (hidden, handling pexora:); a file the user made is left alone. True when
// one was removed.
bool remove_legacy_scheme_handler(const Environment& env);

// Writes the autostart entry (replacing one the user removed or changed); false on failure.
bool enable_launch_at_login(const Environment& env, const std::filesystem::path& program);

// Writes `text` to `path` through a temporary file and a rename; false on failure.
bool write_file_atomic(const std::filesystem::path& path, const std::string& text);

}  // namespace pexora::shell
