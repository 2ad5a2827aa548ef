// Internal to apple_support: the pieces of the support reading, exposed for tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "companion/apple_support.hpp"
#include "companion/process.hpp"
#include "companion/usbmux_address.hpp"

namespace pexora::apple_support {

inline constexpr const char* kSTATUSAVAILABLE = "available";
inline constexpr const char* kSTATUSMISSING = "missing";
inline constexpr const char* kSTATUSNOTRUNNING = "not_running";
inline constexpr const char* kSTATUSERROR = "error";
inline constexpr const char* kSTATUSUNKNOWN = "unknown";

inline constexpr const char* kWINDOWSUSBMUXHOST = "127.0.0.1";
inline constexpr int kWINDOWSUSBMUXPORT = 27015;
inline constexpr const char* kSERVICENAME = "Apple Mobile Device Service";

using Runner =
    std::function<ProgramResult(const std::vector<std::string>&, std::chrono::milliseconds)>;
using Probe = std::function<bool(const std::string& host, int port, double timeout)>;
// Nothing when the multiplexer answers at the address, else why not (usbmux::unreachable_reason).
using UsbmuxProbe =
    std::function<std::optional<std::string>(const usbmux::Address&, double timeout)>;

bool _probe_tcp(const std::string& host, int port, double timeout = 0.75);

// The service state that a finished "sc query" run tells.
std::string _service_state_from_query(const ProgramResult& run);
// Runs "sc query <name>" (5 seconds) and reads the state from it.
std::string _windows_service_state(const std::string& name, const Runner& run = run_program);

// The records: for systems without a probe, the Windows decision table, and Linux, where the
// prerequisite is usbmuxd (`unreachable` is the probe's answer; `installed`, whether usbmuxd is,
// matters only while it cannot be reached).
Json _unprobed_record(SystemKind kind);
Json _windows_record(const std::string& service_state, bool usbmux_reachable);
Json _linux_record(const std::optional<std::string>& unreachable, bool installed = false);

// Whether usbmuxd is installed on the system whose files are under `root`.
bool _usbmuxd_installed(const std::filesystem::path& root);

// Whether the reading probes usbmuxd: on Linux, unless simulated phones stand in for it.
bool _probes_usbmuxd(const System& sys);

// read_apple_device_support with the Windows query and the probes replaced.
boost::asio::awaitable<Json> _read_apple_device_support(WorkerPool& pool, const System& sys,
                                                        Runner run, Probe probe,
                                                        UsbmuxProbe usbmux_probe);

}  // namespace pexora::apple_support
