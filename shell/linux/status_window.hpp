// The status window: a fixed-size GTK window whose web view shows the page compiled into the
// program, served on the app:// scheme under the content security policy, with the bridge
// "pexora" between the page and the shell's commands.
#pragma once

#include <gtk/gtk.h>

#include "core/app.hpp"

namespace pexora::shell::linux_ui {

inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
inline constexpr const char* kPageScheme = "app";
inline constexpr const char* kPageUrl = "app://ui/index.html";

// Creates the window (label "main", title "Pexora Companion", 440 x 560, not resizable) and
// loads the page; the window shows itself once the page has loaded. Closing it hides it.
GtkWidget* create_status_window(GtkApplication* gtk_app, App& app);

}  // namespace pexora::shell::linux_ui
