// The tray item: a StatusNotifierItem of our own on the session bus, with its five-item menu
// exported as com.canonical.dbusmenu and registered with the desktop's
// org.kde.StatusNotifierWatcher whenever one is present. A left click (Activate) shows the
// status window; the menu offers Open Status, Open Pexora, Restart Companion, View Logs, Quit.
#pragma once

#include <optional>
#include <string>

#include "core/app.hpp"

namespace pexora::shell::linux_ui {

inline constexpr const char* kTrayItemPath = "/StatusNotifierItem";
inline constexpr const char* kTrayMenuPath = "/MenuBar";

// Builds and exports the tray item; the error text when the session bus or the export fails.
// The item lives until the program ends.
std::optional<std::string> build_tray(App& app);

// The menu handler: dispatches the item ids "show", "open", "restart", "logs" and "quit".
void on_tray_menu_item(App& app, const std::string& id);

}  // namespace pexora::shell::linux_ui
