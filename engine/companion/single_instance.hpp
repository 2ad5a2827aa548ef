// The port and the single-instance claim: a port probe, a status probe that tells an engine
// of ours apart from a foreign program, and the lock file.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "companion/system.hpp"

namespace pexora::single_instance {

// The port the engine serves on unless the environment names another.
inline constexpr int kDefaultPort = 8765;

int companion_port(const System& sys = System::host());
bool port_is_bound(int port);
// The status reply of an engine of ours on the port, or nothing.
std::optional<nlohmann::json> probe_status(int port, double timeout_seconds = 1.0);

struct AlreadyRunning : std::runtime_error {
  explicit AlreadyRunning(int p);
  int port;
};
struct PortInUse : std::runtime_error {
  explicit PortInUse(int p);  // what(): the user-facing message
  int port;
};

// Claims the port: returns the lock file's path, or throws AlreadyRunning / PortInUse.
std::filesystem::path acquire_or_reuse(std::optional<int> port = std::nullopt,
                                       const System& sys = System::host());
// The lock file's exact bytes.
std::string lock_file_text(long pid, int port, long long started_at, const std::string& platform);
// Removes the lock file if this process wrote it.
void release_lock(std::optional<std::filesystem::path> path = std::nullopt,
                  const System& sys = System::host());

}  // namespace pexora::single_instance
