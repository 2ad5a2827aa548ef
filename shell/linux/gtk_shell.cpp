/*
 * Runs the program on a GtkApplication, from the argument checks to the process exit status. Help
 * and a missing session bus are dealt with before anything is created; after that one Shell object
 * is shared by the GTK callbacks and the tasks on its thread pool. GApplication calls on_startup
 * first and then on_command_line, whose first call builds the window and starts the engine, the
 * tray and the supervisor. Later calls carry the arguments of further starts of the program. Exits
 * go through std::_Exit, so no destructors run and the engine has to be stopped explicitly
 * beforehand.
 */
#include "linux/gtk_shell.hpp"

#include <gio/gdesktopappinfo.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/deep_links.hpp"
#include "core/desktop_entries.hpp"
#include "core/status_bridge.hpp"
#include "core/supervisor.hpp"
#include "linux/gtk_platform.hpp"
#include "linux/sni_tray.hpp"
#include "linux/status_window.hpp"
#include "pexora/config.hpp"

#ifndef PEXORA_SHELL_RESOURCE_DIR_FROM_BIN
#define PEXORA_SHELL_RESOURCE_DIR_FROM_BIN "../lib/pexora-companion"
#endif

namespace pexora::shell::linux_ui {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> own_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

// The resources packaged with the program: <prefix>/lib/pexora-companion next to
// <prefix>/bin/pexora-companion.
std::optional<fs::path> resource_dir() {
  // With the default macro, /usr/bin/pexora-companion gives /usr/bin/../lib/pexora-companion,
  // normalised to /usr/lib/pexora-companion. The step is purely textual: whether the directory
  // exists is not checked here.
  auto exe = own_executable();
  if (!exe) return std::nullopt;
  return (exe->parent_path() / PEXORA_SHELL_RESOURCE_DIR_FROM_BIN).lexically_normal();
}

std::optional<fs::path> current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

// Registers the "pexora" scheme for this user: a desktop entry that starts this program with
// the link, made the default handler of x-scheme-handler/pexora.
void register_url_scheme(App& app, const fs::path& exe) {
  if (remove_legacy_scheme_handler(app.env)) {
    app.log->info("removed the old pexora: link entry that hid the menu entry");
  }
  fs::path entry = user_applications_file(app.env);
  if (!write_file_atomic(entry, scheme_handler_entry(exe))) {
    app.log->warn("could not register pexora: links: cannot write {}", entry.string());
    // Without a freshly written entry the default handler is left as it was.
    return;
  }
  // Returns null when the entry cannot be loaded, for example when the program it names is not
  // found.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return;
  GError* error = nullptr;
  if (!g_app_info_set_as_default_for_type(G_APP_INFO(info), "x-scheme-handler/pexora", &error)) {
    app.log->warn("could not register pexora: links: {}", error->message);
    g_clear_error(&error);
  }
  g_object_unref(info);
}

// State shared by the GTK callbacks and the pool's tasks. The App is built from the pool's
// executor, the platform, the clock and the starter, so it is created last, and the whole object
// stays alive while tasks may still use it.
struct Shell {
  GtkApplication* gtk_app = nullptr;
  std::unique_ptr<GtkPlatform> platform;
  boost::asio::thread_pool pool{2};
  SteadyClock clock;
  PosixProcessStarter starter;
  std::unique_ptr<App> app;
  bool started = false;
};

// For errors that end the program at once. _Exit skips destructors and exit handlers, so a caller
// that has started an engine must stop it first.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "error while running Pexora Companion: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

std::vector<std::string> arguments_of(GApplicationCommandLine* cmdline) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  // The strings are copied before g_strfreev releases the array, which belongs to the caller. The
  // first element is the program name, as in argv.
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  return args;
}

// The setup hook, once, on the main thread after the window exists.
void setup(Shell& shell, const std::vector<std::string>& launch_args) {
  App& app = *shell.app;
  if (auto exe = own_executable()) enable_launch_at_login(app.env, *exe);

  // A failed start is only logged and setup goes on: the supervisor finds no child, gets no answer
  // from the port and tries again.
  StartOutcome started = start_engine(app);
  if (started.kind == StartOutcome::Kind::failed) app.log->error("{}", started.error);

  auto launch_links = deep_links_in_arguments(launch_args);
  if (!launch_links.empty()) handle_deep_link_urls(app, launch_links);

  if (auto err = build_tray(app)) {
    // fail() does not return, so this is the last chance to end the engine started above.
    stop_engine_for_quit(app);
    fail(*err);
  }

  App* a = &app;
  // Spawned last, so no supervisor restart can interfere with the steps above. Its loop sleeps
  // first, which puts the first check one supervisor period (5 seconds) after this.
  spawn_task(app, [a]() -> boost::asio::awaitable<void> { co_await supervise_engine(*a); });
}

int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  auto args = arguments_of(cmdline);
  // The first call belongs to this process's own launch. The window is set before setup() because
  // the links and the tray may need it.
  if (!shell.started) {
    shell.started = true;
    GtkWidget* window = create_status_window(shell.gtk_app, *shell.app);
    shell.platform->set_main_window(window);
    setup(shell, args);
    return 0;
  }
  // A later start handed its arguments over: the second-instance callback, then the links
  // as an open-URL event of the deep-link facility.
  on_second_instance(*shell.app, args);
  auto links = deep_links_in_arguments(args);
  if (!links.empty()) handle_deep_link_urls(*shell.app, links);
  return 0;
}

void on_startup(GApplication* gapp, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  g_application_hold(gapp);  // the program lives on while the window is hidden
  // Startup is emitted only in the primary instance, so a later start that merely hands over its
  // arguments does not rewrite the entry.
  if (auto exe = own_executable()) register_url_scheme(*shell.app, *exe);
  GError* error = nullptr;
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_resource("/com/pexora/companion/icons/pexora-companion-32.png", &error);
  if (icon != nullptr) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  // A missing icon is not fatal; the windows then keep GTK's default.
  g_clear_error(&error);
}

// SIGTERM (a logout), SIGINT and SIGHUP end the shell as Quit does: its engine first.
gboolean on_stop_signal(gpointer data) {
  // GLib calls this from the main loop, not from inside the signal handler, so taking the engine
  // lock, logging and waiting for the child are allowed here.
  auto& shell = *static_cast<Shell*>(data);
  shell.app->log->info("stopping on a signal");
  quit_sequence(*shell.app);
  return G_SOURCE_REMOVE;
}

constexpr const char* kUsage =
    "Usage: pexora-companion [pexora://open...]\n"
    "\n"
    "Pexora Companion connects the Pexora web app to your iPhone. It shows an icon in the tray\n"
    "and a small status window, and starts and watches the device engine (pexora-engine).\n"
    "A pexora:// link given as an argument is handed to the running program.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n";

// --help and --version answer without a display or a session bus and start nothing.
std::optional<int> answer_informational_option(int argc, char** argv) {
  // The first option that matches decides, wherever it stands: "--version --help" prints only the
  // version.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("pexora-companion %s\n", std::string(config::version).c_str());
      return 0;
    }
  }
  return std::nullopt;
}

// The tray needs the session bus; without one nothing is started, the engine least of all.
std::optional<std::string> session_bus_missing() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus != nullptr) {
    // The connection is shared within the process; this gives back only the reference taken by the
    // probe.
    g_object_unref(bus);
    return std::nullopt;
  }
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace

void run(int argc, char** argv) {
  if (auto status = answer_informational_option(argc, argv)) {
    // _Exit does not flush stdio, so without this the text could be lost when stdout is a pipe or
    // a file.
    std::fflush(stdout);
    std::_Exit(*status);
  }
  if (auto missing = session_bus_missing()) {
    std::fprintf(stderr,
                 "error while running Pexora Companion: no session bus for the tray: %s\n"
                 "Pexora Companion runs in a desktop session; nothing was started.\n",
                 missing->c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  auto log = make_shell_logger();
  auto* shell = new Shell;  // lives until the process ends
  // With this flag a later start sends its arguments to the first process, where "command-line" is
  // emitted again, instead of opening a second shell.
  shell->gtk_app = gtk_application_new("com.pexora.companion", G_APPLICATION_HANDLES_COMMAND_LINE);
  shell->platform = std::make_unique<GtkPlatform>(shell->gtk_app);
  // resource_dir() is evaluated once here, whereas current_dir is passed as a function and asked
  // again at each engine start.
  shell->app.reset(new App{shell->pool.get_executor(),
                           *shell->platform,
                           shell->clock,
                           shell->starter,
                           log,
                           Environment::from_process(),
                           resource_dir(),
                           current_dir,
                           std::string(config::web_app_url),
                           kEnginePort,
                           {}});
  g_set_prgname("pexora-companion");
  g_set_application_name("Pexora Companion");
  g_signal_connect(shell->gtk_app, "startup", G_CALLBACK(on_startup), shell);
  g_signal_connect(shell->gtk_app, "command-line", G_CALLBACK(on_command_line), shell);
  // Each signal gets its own source on the default main context, so the callback can run only once
  // the loop below is turning.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_stop_signal, shell);
  int status = g_application_run(G_APPLICATION(shell->gtk_app), argc, argv);
  if (status != 0) {
    std::fprintf(stderr,
                 "error while running Pexora Companion: the application ended with status %d\n",
                 status);
  } else {
    // Zero from GApplication means an orderly end, so the status given to quit() counts. In a
    // later start that only handed its arguments over, quit() never ran and the initial 0 is used.
    status = shell->platform->exit_status();
  }
  std::fflush(stderr);
  // The runtime's tasks are abandoned: the quit sequence has stopped the engine already.
  std::_Exit(status);
}

}  // namespace pexora::shell::linux_ui
