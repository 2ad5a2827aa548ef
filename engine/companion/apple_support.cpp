/*
 * Finds out whether this computer can reach an iPhone over USB and reports it as a JSON record.
 * Linux is judged by a connection to usbmuxd and, if that fails, a look for the program on disk;
 * Windows by a service query and a TCP probe; other systems get a fixed record without a probe.
 * The blocking checks run on the worker pool, and plain functions then map their results to a
 * record. missing_support_error and override_error take such a record later and decide whether it
 * explains a failure better than the error already reported.
 */
#include "companion/apple_support.hpp"

#include <string_view>

#include "base/text_util.hpp"
#include "companion/apple_support_internal.hpp"
#include "companion/net_probe.hpp"
#include "pexora/config.hpp"

namespace pexora::apple_support {

namespace {

constexpr const char* kMissingCode = "APPLE_DEVICE_SUPPORT_MISSING";
constexpr const char* kMissingMessage = "Apple's iPhone driver is required to connect your device.";
constexpr double kProbeTimeoutSeconds = 0.75;

std::string install_guidance(bool store_note) {
  std::string text =
      "Install Apple Mobile Device Support from the classic iTunes for Windows "
      "installer at ";
  text += config::apple_support_download_url;
  text += store_note ? " (not the Microsoft Store Apple Devices app), then reopen Pexora Companion."
                     : ", then reopen Pexora Companion.";
  return text;
}

// Sets the same six keys for each record, with null where a value does not apply, so a reader
// meets null rather than an absent key.
Json record(const char* status, Json code, const std::string& message, Json guidance, Json service,
            Json usbmux_reachable) {
  Json r;
  r["status"] = status;
  r["code"] = std::move(code);
  r["message"] = message;
  r["guidance"] = std::move(guidance);
  r["service"] = std::move(service);
  r["usbmuxReachable"] = std::move(usbmux_reachable);
  return r;
}

}  // namespace

bool _probe_tcp(const std::string& host, int port, double timeout) {
  return net::tcp_connects(host, port, timeout);
}

// The order of the tests matters. A query that did not start or finish says nothing about the
// service, so it is an error, not "missing". Signs of failure come next and win over a state word
// in the same output. For example, exit code 0 with "STATE : 1 STOPPED" passes the first three
// tests and gives kSTATUSNOTRUNNING; output with no known word gives kSTATUSUNKNOWN.
std::string _service_state_from_query(const ProgramResult& run) {
  if (!run.started || run.timed_out) return kSTATUSERROR;
  const std::string& text = run.output;
  const std::string upper = text::upper(text);
  if (run.exit_code != 0 || upper.find("FAILED") != std::string::npos ||
      text.find("1060") != std::string::npos)
    return kSTATUSMISSING;
  if (upper.find("RUNNING") != std::string::npos) return kSTATUSAVAILABLE;
  if (upper.find("STOPPED") != std::string::npos ||
      upper.find("STOP_PENDING") != std::string::npos ||
      upper.find("START_PENDING") != std::string::npos)
    return kSTATUSNOTRUNNING;
  return kSTATUSUNKNOWN;
}

std::string _windows_service_state(const std::string& name, const Runner& run) {
  return _service_state_from_query(run({"sc", "query", name}, std::chrono::seconds(5)));
}

// The unknown status matters to callers: missing_support_error raises no error for it, so a
// platform that was not probed is not reported as lacking support.
Json _unprobed_record(SystemKind kind) {
  if (kind == SystemKind::macos)
    return record(kSTATUSAVAILABLE, nullptr, "macOS provides built-in iPhone USB support.", nullptr,
                  nullptr, true);
  return record(kSTATUSUNKNOWN, nullptr,
                "Apple device support detection is limited on this platform.", nullptr, nullptr,
                nullptr);
}

// A missing or stopped service decides the record even if the port answers, because those states
// are tested before `reachable` is looked at alone.
Json _windows_record(const std::string& state, bool reachable) {
  if (state == kSTATUSAVAILABLE && reachable)
    return record(kSTATUSAVAILABLE, nullptr, "Apple Mobile Device Service is running.", nullptr,
                  state, true);
  if (state == kSTATUSMISSING)
    return record(kSTATUSMISSING, kMissingCode, kMissingMessage, install_guidance(true), state,
                  reachable);
  if (state == kSTATUSNOTRUNNING)
    return record(kSTATUSNOTRUNNING, "APPLE_DEVICE_SUPPORT_NOT_RUNNING",
                  "Apple Mobile Device Service is installed but not running.",
                  "Open Services, start “Apple Mobile Device Service”, or reboot your PC, then "
                  "reconnect your iPhone.",
                  state, reachable);
  // The states left are available, unknown and error. A service that reports running while its
  // port does not answer therefore ends up as missing, with "service" still showing the available
  // state.
  if (!reachable)
    return record(kSTATUSMISSING, kMissingCode, kMissingMessage, install_guidance(false), state,
                  false);
  // Reached when the port answers but the query gave unknown or error; available with a reachable
  // port returned at the top.
  return record(kSTATUSERROR, "APPLE_DEVICE_SUPPORT_ERROR",
                "Could not verify Apple iPhone support on this PC.",
                "Reconnect your iPhone and try again. If this continues, reinstall Apple Mobile "
                "Device Support.",
                state, true);
}

// `unreachable` holds the reason the connection failed, and nullopt means that it worked.
// `installed` counts only after a failure, where it separates a stopped usbmuxd from an absent
// one.
Json _linux_record(const std::optional<std::string>& unreachable, bool installed) {
  if (!unreachable)
    return record(kSTATUSAVAILABLE, nullptr, "The USB multiplexer (usbmuxd) is running.", nullptr,
                  nullptr, true);
  // The usual state without a phone: udev starts usbmuxd only when one is plugged in.
  if (installed)
    return record(
        kSTATUSNOTRUNNING, "APPLE_DEVICE_SUPPORT_NOT_RUNNING",
        "The USB multiplexer usbmuxd is installed but not running (" + *unreachable + ").",
        "Plug in your iPhone: usbmuxd starts by itself when one is connected. Or start "
        "it with “sudo systemctl start usbmuxd”.",
        nullptr, false);
  return record(
      kSTATUSMISSING, kMissingCode,
      "The USB multiplexer usbmuxd is required to connect your iPhone (" + *unreachable + ").",
      "On Debian or Ubuntu install it with “sudo apt install usbmuxd”. It starts by "
      "itself when an iPhone is plugged in; or start it with “sudo systemctl start "
      "usbmuxd”. Then reconnect your iPhone.",
      nullptr, false);
}

// The paths below have no leading slash on purpose: joining an absolute path with `/` would
// discard `root`.
bool _usbmuxd_installed(const std::filesystem::path& root) {
  // Debian and Ubuntu install it in /usr/sbin, other systems in /usr/bin or /sbin. (dpkg's list
  // of the package's files is no sign: it stays after a removal until the package is purged.)
  for (const char* path : {"usr/sbin/usbmuxd", "usr/bin/usbmuxd", "sbin/usbmuxd"}) {
    // With an error code, a path that cannot be examined counts as absent instead of throwing out
    // of the worker's job.
    std::error_code ec;
    if (std::filesystem::exists(root / path, ec)) return true;
  }
  return false;
}

bool _probes_usbmuxd(const System& sys) {
  // The engine talks to simulated phones instead of the multiplexer when this names a file.
  return sys.raw_id == "linux" && !sys.env_nonempty("PEXORA_SIMULATED_DEVICES");
}

// The jobs capture copies or moved values, not `sys`, so the worker does not depend on the
// caller's object. `pool` and `sys` are references and must outlive the awaited call.
boost::asio::awaitable<Json> _read_apple_device_support(WorkerPool& pool, const System& sys,
                                                        Runner run, Probe probe,
                                                        UsbmuxProbe usbmux_probe) {
  if (_probes_usbmuxd(sys)) {
    // A local connect, bounded like the Windows probe, and when it fails a look for the
    // program: on a worker, like every blocking call.
    auto job = [usbmux_probe = std::move(usbmux_probe), where = usbmux::address(sys),
                root = sys.root] {
      std::optional<std::string> unreachable = usbmux_probe(where, kProbeTimeoutSeconds);
      // The disk is searched only after a failed connection; otherwise this is false and
      // _linux_record ignores it.
      const bool installed = unreachable && _usbmuxd_installed(root);
      return std::pair<std::optional<std::string>, bool>(std::move(unreachable), installed);
    };
    const std::pair<std::optional<std::string>, bool> found = co_await pool.run(std::move(job));
    co_return _linux_record(found.first, found.second);
  }
  const SystemKind kind = sys.kind;
  if (kind != SystemKind::windows) co_return _unprobed_record(kind);
  // The service query and the probe block for seconds: they run on a worker, never here.
  // (The job is a named object: g++ 12 mishandles lambda temporaries inside co_await.)
  auto job = [run = std::move(run), probe = std::move(probe)] {
    std::string s = _windows_service_state(kSERVICENAME, run);
    // Runs whatever the service query said, since the record reports reachability in its own
    // field. Together the two steps can take about 5 + 0.75 seconds.
    const bool r = probe(kWINDOWSUSBMUXHOST, kWINDOWSUSBMUXPORT, kProbeTimeoutSeconds);
    return std::pair<std::string, bool>(std::move(s), r);
  };
  const std::pair<std::string, bool> result = co_await pool.run(std::move(job));
  const auto& [state, reachable] = result;
  co_return _windows_record(state, reachable);
}

boost::asio::awaitable<Json> read_apple_device_support(WorkerPool& pool, const System& sys) {
  return _read_apple_device_support(
      pool, sys, run_program,
      [](const std::string& host, int port, double timeout) {
        return _probe_tcp(host, port, timeout);
      },
      usbmux::unreachable_reason);
}

// Returns nullopt when the status is available or unknown. Any other status, or none at all, gives
// an error; an empty record yields kMissingCode and kMissingMessage, because a code or message
// that is absent, null or empty falls back to those.
std::optional<Json> missing_support_error(const Json& record) {
  const auto status = record.find("status");
  if (status != record.end() && status->is_string()) {
    const auto& s = status->get_ref<const std::string&>();
    if (s == kSTATUSAVAILABLE || s == kSTATUSUNKNOWN) return std::nullopt;
  }
  const auto code = record.find("code");
  const auto message = record.find("message");
  Json error;
  error["code"] =
      code != record.end() && code->is_string() && !code->get_ref<const std::string&>().empty()
          ? *code
          : Json(kMissingCode);
  error["message"] = message != record.end() && message->is_string() &&
                             !message->get_ref<const std::string&>().empty()
                         ? *message
                         : Json(kMissingMessage);
  return error;
}

// Returns the error to show in place of the one in `report`, or nullopt to leave the report as it
// is. A "no_device" report defers to the record's status alone, without looking at reachability.
std::optional<Json> override_error(const Json& report, const Json& record) {
  const auto text = [](const Json& object, const char* name) -> std::string {
    if (!object.is_object()) return {};
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const Json error = report.value("error", Json());
  const Json device = report.value("device", Json());
  const std::string code = text(error, "code");
  if (code == "no_device") return missing_support_error(record);
  if (code == "device_error" && device.is_null()) {
    // The listing failed. When the probe could not reach the multiplexer either, and the
    // support is missing or stopped, that is the reason.
    const std::string status = text(record, "status");
    // Comparing with true makes null and an absent key count as not reached. A stopped service
    // with usbmuxReachable false replaces the device error; with true the original error stands.
    const bool reached = record.value("usbmuxReachable", Json()) == Json(true);
    if ((status == kSTATUSMISSING || status == kSTATUSNOTRUNNING) && !reached)
      return missing_support_error(record);
    return std::nullopt;
  }
  // Neither a device nor an error: the record may still explain the empty result.
  if (device.is_null() && error.is_null()) return missing_support_error(record);
  return std::nullopt;
}

}  // namespace pexora::apple_support
