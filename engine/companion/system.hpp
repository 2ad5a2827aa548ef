// The host system as the engine sees it: its kind, home and environment.
// Everything that differs between macOS, Windows and other systems takes a System,
// so tests on Linux can stand in for the other two.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pexora {

enum class SystemKind { macos, windows, other };

struct System {
  SystemKind kind = SystemKind::other;
  std::string raw_id;          // "darwin", "win32", or the host's own identifier such as "linux"
  std::filesystem::path home;  // the user's home directory
  // Reads an environment variable; nullopt when it is unset.
  std::function<std::optional<std::string>(const std::string&)> env;
  // Where the system's own files are found: "/" here, a folder of the test's in tests.
  std::filesystem::path root = "/";

  // The value of a variable, or nullopt when it is unset or empty.
  std::optional<std::string> env_nonempty(const std::string& name) const;

  // The system this program runs on, reading the live process environment.
  static const System& host();
};

// Process-wide settings made once at start-up, before any other thread exists: a peer that goes
// away in the middle of a write ends that write in an error rather than in a signal, and the
// allocator keeps few arenas for the short-lived worker threads.
void configure_host_process();

// Sets a variable in this process's environment unless it is already set.
void set_env_default(const std::string& name, const std::string& value);

}  // namespace pexora
