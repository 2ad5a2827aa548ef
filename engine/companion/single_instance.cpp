/*
 * Works out the engine's port, finds out who holds it, and writes or removes the lock file that
 * records the claim. What answers on the port decides whether another engine is running; a lock
 * file left on disk is not consulted. acquire_or_reuse probes first and writes the file only when
 * nothing accepts a connection, and release_lock later deletes it only if it carries this
 * process's pid. Nothing here binds the port itself.
 */
#include "companion/single_instance.hpp"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>

#include "base/json_depth.hpp"
#include "base/log.hpp"
#include "base/text_util.hpp"
#include "companion/net_probe.hpp"
#include "companion/paths.hpp"
#include "net/http_client.hpp"

namespace pexora::single_instance {

namespace fs = std::filesystem;

namespace {

// 1,048,576 bytes: the program that answers may not be an engine, so its reply must not grow
// without bound.
constexpr std::size_t kStatusBodyLimit = 1 << 20;

// A decimal integer with optional sign and whitespace around it.
std::optional<long long> parse_int(std::string_view s) {
  s = text::trim(s);
  // from_chars accepts a minus sign but no plus, so a leading plus is removed by hand: "+8765"
  // reads as 8765.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  long long value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Too large a magnitude becomes the highest value instead of an error; companion_port then finds
  // it above 65535 and uses the default.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<long long>::max();
  // The whole text must be consumed, so "8765x" is refused rather than read as 8765.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::string already_running_message(int port) {
  return "Pexora Companion already running on 127.0.0.1:" + std::to_string(port) + " — exiting.";
}

std::string port_in_use_message(int port) {
  return "Port " + std::to_string(port) +
         " is already in use by another application. Quit that app or set "
         "PEXORA_COMPANION_PORT to a free port.";
}

}  // namespace

AlreadyRunning::AlreadyRunning(int p) : std::runtime_error(already_running_message(p)), port(p) {}
PortInUse::PortInUse(int p) : std::runtime_error(port_in_use_message(p)), port(p) {}

// The second variable is read only when the first is unset or empty. A first value that is set but
// unusable leads straight to the default: "abc" gives 8765 even if the second holds 9000.
int companion_port(const System& sys) {
  std::string text = std::to_string(kDefaultPort);
  if (auto v = sys.env_nonempty("PEXORA_COMPANION_PORT")) {
    text = *v;
  } else if (auto legacy = sys.env_nonempty("GORVEL_COMPANION_PORT")) {
    text = *legacy;
  }
  const auto value = parse_int(text);
  // A value that is no port at all (0, negative, above 65535) gets the default as well.
  if (!value || *value < 1 || *value > 65535) return kDefaultPort;
  return static_cast<int>(*value);
}

// Tests by connecting, not by binding, so the probe never occupies the port itself.
bool port_is_bound(int port) {
  return net::tcp_connects("127.0.0.1", port, 0.5);
}

// Returns a value only for a proven engine; a bad port, a failed request, an error status or an
// unexpected body all give nullopt, which acquire_or_reuse takes to mean a foreign program.
std::optional<nlohmann::json> probe_status(int port, double timeout_seconds) {
  if (port < 1 || port > 65535) return std::nullopt;
  net::Request request;
  request.host = "127.0.0.1";
  request.port = std::to_string(port);
  request.target = "/status";
  // The Host value has the form that host_allowed accepts, and GET /status is a public route, so
  // the probe needs no token.
  request.headers = {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Accept", "application/json"}};
  net::Limits limits;
  // One limit for connect, request and the whole reply.
  limits.total = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(timeout_seconds));
  limits.max_body_bytes = kStatusBodyLimit;
  net::Response reply;
  try {
    reply = net::fetch_sync(std::move(request), limits);
  } catch (const net::HttpError&) {
    return std::nullopt;  // connection failures, time-outs and malformed replies
  }
  if (reply.status >= 400) return std::nullopt;
  const std::string& body = reply.body;
  // Checked before parsing, because any program may have sent these bytes.
  if (!text::valid_utf8(body) || !text::json_depth_within(body, text::kJsonMaxDepth)) {
    return std::nullopt;
  }
  auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // Text that is not JSON yields a discarded value, which is no object either, so this test covers
  // both cases.
  if (!value.is_object()) return std::nullopt;
  const auto companion = value.find("companion");
  // The type is tested first because get<bool> throws on anything else; a 1 or the string "true"
  // does not identify an engine.
  if (companion == value.end() || !companion->is_boolean() || !companion->get<bool>()) {
    return std::nullopt;
  }
  return value;
}

// Put together by hand to fix key order and spacing, as nlohmann::json would sort the keys. Only
// the platform needs escaping, which dump() does along with the quotes. For 42, 8765, 1000 and
// "linux" the line is {"pid": 42, "port": 8765, "started_at": 1000, "platform": "linux"}.
std::string lock_file_text(long pid, int port, long long started_at, const std::string& platform) {
  return "{\"pid\": " + std::to_string(pid) + ", \"port\": " + std::to_string(port) +
         ", \"started_at\": " + std::to_string(started_at) +
         ", \"platform\": " + nlohmann::json(platform).dump() + "}\n";
}

fs::path acquire_or_reuse(std::optional<int> port, const System& sys) {
  const int p = port ? *port : companion_port(sys);
  // Must precede the write below, or a second start would replace the running engine's lock file
  // with its own pid before giving up.
  if (port_is_bound(p)) {
    if (probe_status(p)) throw AlreadyRunning(p);
    throw PortInUse(p);
  }
  fs::path path = paths::lock_file(sys);
  paths::write_private_atomic(
      path, lock_file_text(static_cast<long>(::getpid()), p,
                           static_cast<long long>(std::time(nullptr)), sys.raw_id));
  paths::ensure_private_file(path, sys);
  return path;
}

// Failures derived from std::exception end in the log line, not in the caller. An absent file is
// no failure and logs nothing.
void release_lock(std::optional<fs::path> path, const System& sys) {
  try {
    const fs::path file = path ? *path : paths::lock_file(sys);
    if (!fs::exists(file)) return;
    std::string bytes;
    {
      // Closed before the removal below: Windows deletes no file that is still open.
      std::ifstream in(file, std::ios::binary);
      if (!in) throw std::runtime_error("cannot open the lock file");
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (!text::valid_utf8(bytes)) throw std::runtime_error("the lock file is not UTF-8");
    const auto data = nlohmann::json::parse(bytes);  // throws on text that is not JSON
    if (!data.is_object()) throw std::runtime_error("the lock file holds no JSON object");
    const auto pid = data.find("pid");
    // Compared as JSON values: a missing pid, another process's pid or a pid stored as a string
    // leaves the file in place.
    if (pid != data.end() && *pid == nlohmann::json(static_cast<long>(::getpid()))) {
      std::error_code ec;
      fs::remove(file, ec);  // a file that has vanished meanwhile is no failure
      if (ec && ec != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error("remove", file, ec);
    }
  } catch (const std::exception&) {
    logging::log().info("Could not remove companion lock file cleanly");
  }
}

}  // namespace pexora::single_instance
