// The Platform of the shell's logic on GTK: the window labelled "main", the desktop's default
// handlers for URLs and folders, and the end of the event loop.
#pragma once

#include <gtk/gtk.h>

#include <atomic>

#include "core/platform.hpp"

namespace pexora::shell::linux_ui {

class GtkPlatform : public Platform {
 public:
  explicit GtkPlatform(GtkApplication* app) : app_(app) {}

  // Set once on the main thread when the window exists.
  void set_main_window(GtkWidget* window) { window_ = window; }
  GtkWidget* main_window() const { return window_; }
  int exit_status() const { return exit_status_; }

  void show_main_window() override;
  void reveal_main_window() override;
  std::optional<std::string> open_url(const std::string& url) override;
  std::optional<std::string> open_path(const std::string& path) override;
  void quit(int status) override;

 private:
  GtkApplication* app_;
  GtkWidget* window_ = nullptr;
  std::atomic<int> exit_status_{0};
};

}  // namespace pexora::shell::linux_ui
