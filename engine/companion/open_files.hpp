// The engine's open-file budget: the soft RLIMIT_NOFILE is raised toward the hard limit at
// start-up, and the HTTP connection cap is sized from what the limit leaves once the phone's
// connections, the files and the worker pool have their share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pexora::open_files {

// Descriptors kept free beside the HTTP connections.
inline constexpr std::size_t kPhoneReserve = 32;  // usbmuxd, lockdown, services, the tunnel
inline constexpr std::size_t kFileReserve =
    8;  // logs and their rotation, credentials, lock, images
inline constexpr std::size_t kWorkerReserve = 8;  // blocking calls on the worker pool, child pipes
inline constexpr std::size_t kReserve = kPhoneReserve + kFileReserve + kWorkerReserve;

// The cap never drops below a handful, whatever the limit (a failed accept then evicts), and
// never grows past what a flood of idle local connections should be allowed to cost in memory.
inline constexpr std::size_t kMinConnections = 16;
inline constexpr std::size_t kMaxConnections = 8192;
// The soft limit is raised no further than the cap and the reserve need (and macOS's OPEN_MAX
// refuses more than 10240 anyway).
inline constexpr std::uint64_t kWantedLimit = 10240;

struct Budget {
  // Limits as the system reports them; "unlimited" is the largest value.
  std::uint64_t soft_before = 0;  // the soft limit the engine was started with
  std::uint64_t soft = 0;         // after raising it
  std::uint64_t hard = 0;
  std::size_t in_use = 0;       // descriptors open when the budget was made
  std::size_t connections = 0;  // the HTTP connection cap
};

// The HTTP connection cap under a soft limit with `in_use` descriptors already open.
std::size_t connection_cap(std::uint64_t soft_limit, std::size_t in_use);

// Raises the soft limit toward min(hard, kWantedLimit) where the system allows it, counts the
// open descriptors, and sizes the connection cap. `extra_in_use` counts descriptors about to be
// opened (the listener).
Budget raise_and_size(std::size_t extra_in_use);

// One line for the log: the limits, the descriptors in use, the reserve and the cap.
std::string describe(const Budget& budget);

}  // namespace pexora::open_files
