/*
 * Carries out the shell logic's desktop requests with GTK and GIO. Window changes and the end of
 * the loop are handed to run_on_main, while links and folders are opened directly on the calling
 * thread.
 */
#include "linux/gtk_platform.hpp"

#include "linux/main_thread.hpp"

namespace pexora::shell::linux_ui {
namespace {

std::optional<std::string> launch_default(const char* uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) return std::nullopt;
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace

void GtkPlatform::show_main_window() {
  run_on_main([this] {
    // Tested when the closure runs, as the window is null until set_main_window.
    if (window_ == nullptr) return;
    gtk_widget_show(window_);
    if (GdkWindow* w = gtk_widget_get_window(window_)) gdk_window_focus(w, GDK_CURRENT_TIME);
  });
}

void GtkPlatform::reveal_main_window() {
  run_on_main([this] {
    if (window_ != nullptr) gtk_widget_show(window_);
  });
}

std::optional<std::string> GtkPlatform::open_url(const std::string& url) {
  return launch_default(url.c_str());
}

std::optional<std::string> GtkPlatform::open_path(const std::string& path) {
  GError* error = nullptr;
  // Fails for a relative path, which has no file URI.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string text = error != nullptr ? error->message : "invalid path";
    g_clear_error(&error);
    return text;
  }
  auto result = launch_default(uri);
  g_free(uri);
  return result;
}

void GtkPlatform::quit(int status) {
  // Stored before the loop is told to end, because run() reads it as soon as the loop returns.
  exit_status_ = status;
  run_on_main([this] { g_application_quit(G_APPLICATION(app_)); });
}

}  // namespace pexora::shell::linux_ui
