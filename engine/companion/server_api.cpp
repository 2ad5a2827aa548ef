// The engine's request path: access check, cross-origin layer, routes and reply shaping.
#include <algorithm>
#include <array>
#include <cctype>

#include "companion/apple_support.hpp"
#include "companion/json_depth.hpp"
#include "companion/paths.hpp"
#include "companion/server.hpp"
#include "companion/single_instance.hpp"
#include "pexora/config.hpp"

namespace pexora::server {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 4> _PUBLIC_PATHS = {"/status", "/devices", "/auth/session",
                                                           "/auth/exchange"};
constexpr std::string_view kAllowMethods = "GET, POST, OPTIONS";
constexpr std::array<std::string_view, 3> kAllowHeaders = {"authorization", "content-type",
                                                           "x-pexora-client"};
// Every body is one flat object (one level). Members a body does not declare are ignored, so a
// client may send a little structure in them, but no body needs more than a few levels; deeper
// text is refused before a document is built from it.
constexpr std::size_t kMaxBodyDepth = 8;
constexpr std::string_view kInvalidBodyMessage =
    "Latitude must be between -90 and 90 and longitude between -180 and 180.";

Reply json_reply(int status, const Json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply _unauthorized(std::string_view message) {
  return json_reply(401, device::empty(device::error_object("unauthorized", message)));
}

Reply _forbidden_origin() {
  return json_reply(
      403, device::empty(device::error_object(
               "forbidden_origin", "This origin is not allowed to control Pexora Companion.")));
}

// The reply to a body or query that fails validation.
Reply invalid_body() {
  return json_reply(
      400, device::empty(device::error_object("invalid_coordinates", kInvalidBodyMessage)));
}

Reply detail_reply(int status, std::string_view detail) {
  return json_reply(status, Json{{"detail", detail}});
}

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

// Body rules. Every member that a body does not declare is ignored.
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
bool optional_udid(const Json& obj, device::Udid& out) {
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

// UdidIn where the body is optional: no body, JSON null and {} all mean no udid.
bool optional_udid_body(const std::string& body, device::Udid& out) {
  if (trim(body).empty()) return true;
  if (!text::json_depth_within(body, kMaxBodyDepth)) return false;
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return false;
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  return optional_udid(j, out);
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

int _status_for(const Json& report) {
  auto it = report.find("error");
  if (it == report.end() || !it->is_object()) return 200;
  auto code = it->find("code");
  if (code == it->end() || code->is_null()) return 200;
  if (code->is_string() && code->get_ref<const std::string&>() == "invalid_coordinates") return 400;
  return 409;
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

}  // namespace

Api::Api(ApiContext ctx) : ctx_(std::move(ctx)) {}

asio::awaitable<Reply> Api::handle(Request request) {
  co_return co_await _secure_local_api(request);
}

asio::awaitable<Reply> Api::_secure_local_api(const Request& request) {
  const std::string method = lower(request.method) == "options" ? "OPTIONS" : request.method;
  if (method == "OPTIONS") co_return co_await _cors(request);
  if (!host_allowed(request.header("host"), ctx_.port)) co_return _forbidden_origin();

  const auto origin = origin_of(request);
  const bool origin_ok = !origin || auth::origin_allowed(origin);
  if (!origin_ok && request.path != "/status") co_return _forbidden_origin();
  const bool is_public =
      std::find(_PUBLIC_PATHS.begin(), _PUBLIC_PATHS.end(), request.path) != _PUBLIC_PATHS.end();
  if (is_public && method == "GET") co_return co_await _cors(request);
  if (request.path == "/auth/exchange" && method == "POST") co_return co_await _cors(request);
  if (method != "GET") {
    const bool open = auth::dev_switch_on(ctx_.system);
    if (!open && !auth::token_matches(auth::extract_bearer(request.header("authorization")),
                                      ctx_.credentials.token)) {
      co_return _unauthorized("Pexora Companion requires a valid local session token.");
    }
    if (!origin_ok && !open) co_return _forbidden_origin();
  }
  co_return co_await _cors(request);
}

asio::awaitable<Reply> Api::_cors(const Request& request) {
  const auto origin = origin_of(request);
  const bool allowed = origin && auth::origin_allowed(origin);
  const auto requested_method = request.header("access-control-request-method");

  if (request.method == "OPTIONS" && origin && requested_method) {
    // A preflight: granted only to allowed origins, for our methods and headers.
    Reply r;
    r.content_type = "text/plain; charset=utf-8";
    std::vector<std::string> failures;
    if (!allowed) failures.push_back("origin");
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
      co_return r;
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
    co_return r;
  }

  Reply reply = co_await _route(request);
  if (allowed) {
    reply.headers.emplace_back("Access-Control-Allow-Origin", std::string(*origin));
    reply.headers.emplace_back("Vary", "Origin");
  }
  co_return reply;
}

asio::awaitable<Json> Api::_enrich_status(const Json& report) {
  Json support = co_await apple_support::read_apple_device_support(ctx_.pool, ctx_.system);
  static const Json no_device = Json::object();
  auto dev_it = report.find("device");
  const Json& dev = (dev_it != report.end() && dev_it->is_object()) ? *dev_it : no_device;

  Json out = report;
  out["drive"] = ctx_.device.drive_state();
  out["status"] = "running";
  out["version"] = std::string(config::version);
  out["platform"] = paths::platform_id(ctx_.system);
  auto udid = dev.find("udid");
  out["deviceConnected"] =
      udid != dev.end() && udid->is_string() && !udid->get_ref<const std::string&>().empty();
  auto name = dev.find("name");
  out["deviceName"] = name != dev.end() ? *name : Json(nullptr);
  auto ct = dev.find("connectionType");
  out["connectionType"] =
      (ct != dev.end() && ct->is_string() && !ct->get_ref<const std::string&>().empty())
          ? *ct
          : Json(nullptr);
  out["appleDeviceSupport"] = support;

  // The support error explains a missing phone better than "no_device" can.
  auto err = report.find("error");
  const bool no_device_error =
      err != report.end() && err->is_object() && err->value("code", "") == "no_device";
  const bool device_null = dev_it == report.end() || dev_it->is_null();
  if (no_device_error) {
    if (auto e = apple_support::missing_support_error(support)) out["error"] = *e;
  } else if (device_null) {
    if (auto e = apple_support::missing_support_error(support);
        e && out.value("error", Json()).is_null()) {
      out["error"] = *e;
    }
  }
  co_return out;
}

asio::awaitable<Reply> Api::_reply(Json report) {
  const int status = _status_for(report);
  Json enriched = co_await _enrich_status(report);
  co_return json_reply(status, enriched);
}

asio::awaitable<Reply> Api::_route(const Request& request) {
  const std::string& path = request.path;
  // HEAD reaches a route only with a valid token; it is answered like GET without the body.
  const std::string method = request.method == "HEAD" ? "GET" : request.method;
  auto& device = ctx_.device;

  if (method == "GET" && path == "/status") {
    device::Udid udid;
    bool malformed = false;
    auto q = query_param(request.query, "udid", malformed);
    if (malformed) co_return invalid_body();
    if (q && !q->empty()) udid = *q;
    Json report = co_await device.read_status(udid);
    Json enriched = co_await _enrich_status(report);
    co_return json_reply(200, enriched);
  }
  if (method == "GET" && path == "/devices") {
    Json report = co_await device.read_status();
    Json enriched = co_await _enrich_status(report);
    Json out = Json::object();
    out["companion"] = true;
    out["version"] = std::string(config::version);
    out["platform"] = paths::platform_id(ctx_.system);
    out["devices"] = Json::array();
    if (enriched.contains("device") && enriched["device"].is_object())
      out["devices"].push_back(enriched["device"]);
    auto count = enriched.find("deviceCount");
    out["deviceCount"] = (count != enriched.end() && count->is_number_integer()) ? *count : Json(0);
    out["appleDeviceSupport"] = enriched["appleDeviceSupport"];
    out["error"] = enriched.value("error", Json());
    co_return json_reply(200, out);
  }
  if (method == "GET" && path == "/auth/session") {
    auto origin = origin_of(request);
    if (!origin || !auth::origin_allowed(origin)) co_return _forbidden_origin();
    Json out = Json::object();
    out["companion"] = true;
    out["version"] = std::string(config::version);
    out["platform"] = paths::platform_id(ctx_.system);
    out["installId"] = ctx_.credentials.install_id;
    out["token"] = ctx_.credentials.token;
    out["port"] = single_instance::companion_port(ctx_.system);
    co_return json_reply(200, out);
  }
  if (method == "POST" && path == "/auth/pair-code") {
    Json out = Json::object();
    out["code"] = ctx_.pair_codes.issue_pair_code();
    out["expiresIn"] = 120;
    co_return json_reply(200, out);
  }
  if (method == "POST" && path == "/auth/exchange") {
    auto body = parse_object(request.body);
    std::string code;
    if (!body || !string_within(*body, "code", 6, 64, code)) co_return invalid_body();
    auto origin = origin_of(request);
    if (origin && !auth::origin_allowed(origin)) co_return _forbidden_origin();
    if (!ctx_.pair_codes.consume_pair_code(code))
      co_return _unauthorized("That pairing code is invalid or expired.");
    Json out = Json::object();
    out["companion"] = true;
    out["version"] = std::string(config::version);
    out["installId"] = ctx_.credentials.install_id;
    out["token"] = ctx_.credentials.token;
    co_return json_reply(200, out);
  }
  // Each awaited report gets a name: GCC 12 mishandles temporaries of co_await inside
  // conditional expressions and nested calls.
  if (method == "POST" && (path == "/pair" || path == "/clear")) {
    device::Udid udid;
    if (!optional_udid_body(request.body, udid)) co_return invalid_body();
    Json report;
    if (path == "/pair") {
      report = co_await device.pair(udid);
    } else {
      report = co_await device.clear_location(udid);
    }
    co_return co_await _reply(std::move(report));
  }
  if (method == "POST" && (path == "/location" || path == "/drive/location")) {
    auto body = parse_object(request.body);
    if (!body) co_return invalid_body();
    const Json lat = body->value("latitude", Json()), lon = body->value("longitude", Json());
    if (!in_range(lat, -90, 90) || !in_range(lon, -180, 180)) co_return invalid_body();
    device::Udid udid;
    if (!optional_udid(*body, udid)) co_return invalid_body();
    Json report;
    if (path == "/location") {
      report = co_await device.set_location(lat, lon, udid);
    } else {
      std::string token;
      bool reopen = false;
      if (!string_within(*body, "token", 8, 80, token) || !optional_bool(*body, "reopen", reopen)) {
        co_return invalid_body();
      }
      report = co_await device.drive_location(lat, lon, token, reopen, udid);
    }
    co_return co_await _reply(std::move(report));
  }
  if (method == "POST" && (path == "/drive/release" || path == "/drive/clear")) {
    auto body = parse_object(request.body);
    std::string token;
    bool force = false;
    device::Udid udid;
    if (!body || !string_within(*body, "token", 8, 80, token) ||
        !optional_bool(*body, "force", force) || !optional_udid(*body, udid)) {
      co_return invalid_body();
    }
    Json report;
    if (path == "/drive/release") {
      report = co_await device.drive_release(token, force, udid);
    } else {
      report = co_await device.drive_clear(token, force, udid);
    }
    co_return co_await _reply(std::move(report));
  }
  if (known_path(path)) {
    Reply r = detail_reply(405, "Method Not Allowed");
    r.headers.emplace_back("Allow", is_get_path(path) ? "GET" : "POST");
    co_return r;
  }
  co_return detail_reply(404, "Not Found");
}

}  // namespace pexora::server
