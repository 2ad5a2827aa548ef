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

// What became of the request to end with the process that started this one.
enum class ParentLink {
  tied,         // this process gets SIGTERM when that process ends
  gone,         // that process has ended already: this one's parent is another process now
  unsupported,  // the system offers no such request (anything but Linux); nothing was done
};

// Asks the system to send this process SIGTERM when its parent ends, and checks (after asking,
// so that no ending falls between) that the parent is still the process `parent`.
ParentLink end_with_parent(long parent);

// Hands the memory the allocator keeps but no longer uses back to the system, where the
// allocator can be asked to (glibc); false where it cannot.
bool release_free_memory();

// Sets a variable in this process's environment unless it is already set.
void set_env_default(const std::string& name, const std::string& value);

}  // namespace pexora
