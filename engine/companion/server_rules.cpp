#include "companion/server_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "companion/auth.hpp"
#include "companion/json_depth.hpp"

namespace pexora::server {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 4> _PUBLIC_PATHS = {"/status", "/devices", "/auth/session",
                                                           "/auth/exchange"};
constexpr std::string_view kAllowMethods = "GET, POST, OPTIONS";
constexpr std::array<std::string_view, 3> kAllowHeaders = {"authorization", "content-type",
                                                           "x-pexora-client"};
// Every body is one flat object (one level). Members a body does not declare are ignored, so a
// client may send a little structure in them, but no body needs more than a few levels; deeper
// text is refused before a document is built from it.
constexpr std::size_t kMaxBodyDepth = 8;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<std::string_view> origin_of(const Request& r) {
  auto o = r.header("origin");
  if (!o || o->empty()) return std::nullopt;
  return o;
}

// Only our own loopback names reach the routes: a page that rebinds its own host name to
// 127.0.0.1 sends its own name here and is refused.
bool host_allowed(std::optional<std::string_view> host, int port) {
  if (!host) return false;
  const std::string h = lower(trim(*host));
  const std::string p = ":" + std::to_string(port);
  return h == "127.0.0.1" || h == "localhost" || h == "127.0.0.1" + p || h == "localhost" + p;
}

std::size_t utf8_length(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::optional<Json> parse_object(const std::string& body) {
  if (!text::json_depth_within(body, kMaxBodyDepth)) return std::nullopt;
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

bool in_range(const Json& v, double lo, double hi) {
  if (!v.is_number()) return false;  // booleans and strings are not numbers here
  double d = v.get<double>();
  return d >= lo && d <= hi;
}

// An optional member that must be a string or null; false when it is something else.
bool optional_udid(const Json& obj, OptionalUdid& out) {
  auto it = obj.find("udid");
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool optional_bool(const Json& obj, const char* name, bool& out) {
  auto it = obj.find(name);
  if (it == obj.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool string_within(const Json& obj, const char* name, std::size_t lo, std::size_t hi,
                   std::string& out) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return false;
  const auto& s = it->get_ref<const std::string&>();
  auto n = utf8_length(s);
  if (n < lo || n > hi) return false;
  out = s;
  return true;
}

// The first value of a query parameter; `malformed` is set when an escape is broken.
std::optional<std::string> query_param(std::string_view query, std::string_view name,
                                       bool& malformed) {
  auto decode = [&](std::string_view raw) -> std::optional<std::string> {
    std::string text(raw);
    std::replace(text.begin(), text.end(), '+', ' ');
    auto decoded = url_decode(text);
    if (!decoded) malformed = true;
    return decoded;
  };
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    auto key = decode(pair.substr(0, eq));
    if (!key || *key != name) continue;
    return decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace

Access check_access(const Request& request, int port, const std::string& token,
                    const std::function<bool()>& dev_open) {
  const std::string method = lower(request.method) == "options" ? "OPTIONS" : request.method;
  if (method == "OPTIONS") return Access::granted;
  if (!host_allowed(request.header("host"), port)) return Access::forbidden_origin;

  const auto origin = origin_of(request);
  const bool origin_ok = !origin || auth::origin_allowed(origin);
  if (!origin_ok && request.path != "/status") return Access::forbidden_origin;
  const bool is_public =
      std::find(_PUBLIC_PATHS.begin(), _PUBLIC_PATHS.end(), request.path) != _PUBLIC_PATHS.end();
  if (is_public && method == "GET") return Access::granted;
  if (request.path == "/auth/exchange" && method == "POST") return Access::granted;
  if (method != "GET") {
    const bool open = dev_open();
    if (!open &&
        !auth::token_matches(auth::extract_bearer(request.header("authorization")), token)) {
      return Access::unauthorized;
    }
    if (!origin_ok && !open) return Access::forbidden_origin;
  }
  return Access::granted;
}

std::optional<Reply> preflight_reply(const Request& request) {
  const auto origin = origin_of(request);
  const auto requested_method = request.header("access-control-request-method");
  if (request.method != "OPTIONS" || !origin || !requested_method) return std::nullopt;

  // Granted only to allowed origins, for our methods and headers.
  Reply r;
  r.content_type = "text/plain; charset=utf-8";
  std::vector<std::string> failures;
  if (!auth::origin_allowed(origin)) failures.push_back("origin");
  const std::string m(trim(*requested_method));
  if (m != "GET" && m != "POST" && m != "OPTIONS") failures.push_back("method");
  if (auto hs = request.header("access-control-request-headers")) {
    std::string_view rest = *hs;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto name = lower(trim(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (!name.empty() &&
          std::find(kAllowHeaders.begin(), kAllowHeaders.end(), name) == kAllowHeaders.end()) {
        failures.push_back("headers");
        break;
      }
    }
  }
  if (!failures.empty()) {
    r.status = 400;
    r.body = "Disallowed CORS " + failures.front();
    return r;
  }
  r.status = 200;
  r.body = "OK";
  r.headers = {{"Access-Control-Allow-Origin", std::string(*origin)},
               {"Vary", "Origin"},
               {"Access-Control-Allow-Methods", std::string(kAllowMethods)},
               {"Access-Control-Allow-Headers", "Authorization, Content-Type, X-Pexora-Client"},
               {"Access-Control-Max-Age", "600"}};
  if (auto pna = request.header("access-control-request-private-network");
      pna && lower(trim(*pna)) == "true") {
    r.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
  }
  return r;
}

std::optional<std::string> allowed_origin(const Request& request) {
  const auto origin = origin_of(request);
  if (!origin || !auth::origin_allowed(origin)) return std::nullopt;
  return std::string(*origin);
}

bool foreign_origin(const Request& request) {
  const auto origin = origin_of(request);
  return origin && !auth::origin_allowed(origin);
}

std::optional<OptionalUdid> read_status_query(std::string_view query) {
  bool malformed = false;
  auto q = query_param(query, "udid", malformed);
  if (malformed) return std::nullopt;
  if (q && !q->empty()) return OptionalUdid(*q);
  return OptionalUdid();
}

std::optional<std::string> read_exchange_code(const std::string& body) {
  auto object = parse_object(body);
  std::string code;
  if (!object || !string_within(*object, "code", 6, 64, code)) return std::nullopt;
  return code;
}

std::optional<OptionalUdid> read_udid_body(const std::string& body) {
  OptionalUdid udid;
  if (trim(body).empty()) return udid;
  if (!text::json_depth_within(body, kMaxBodyDepth)) return std::nullopt;
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  if (j.is_null()) return udid;
  if (!j.is_object() || !optional_udid(j, udid)) return std::nullopt;
  return udid;
}

std::optional<LocationBody> read_location_body(const std::string& body, bool drive) {
  auto object = parse_object(body);
  if (!object) return std::nullopt;
  LocationBody out;
  out.latitude = object->value("latitude", Json());
  out.longitude = object->value("longitude", Json());
  if (!in_range(out.latitude, -90, 90) || !in_range(out.longitude, -180, 180)) return std::nullopt;
  if (!optional_udid(*object, out.udid)) return std::nullopt;
  if (drive && (!string_within(*object, "token", 8, 80, out.token) ||
                !optional_bool(*object, "reopen", out.reopen))) {
    return std::nullopt;
  }
  return out;
}

std::optional<DriveControlBody> read_drive_control_body(const std::string& body) {
  auto object = parse_object(body);
  DriveControlBody out;
  if (!object || !string_within(*object, "token", 8, 80, out.token) ||
      !optional_bool(*object, "force", out.force) || !optional_udid(*object, out.udid)) {
    return std::nullopt;
  }
  return out;
}

bool known_path(std::string_view path) {
  static constexpr std::array<std::string_view, 11> paths = {
      "/status",   "/devices", "/auth/session",   "/auth/pair-code", "/auth/exchange", "/pair",
      "/location", "/clear",   "/drive/location", "/drive/release",  "/drive/clear"};
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

bool is_get_path(std::string_view path) {
  return path == "/status" || path == "/devices" || path == "/auth/session";
}

}  // namespace pexora::server
