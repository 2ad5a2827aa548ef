/*
 * Judges a request by its text: whether it may reach a route, how a preflight is answered and what
 * a body or query yields. One constexpr route table serves the lookup, the Allow list and the
 * access check, so a changed row takes effect in all three. The access check and the cross-origin
 * helpers judge an Origin by the same auth::origin_allowed. The body readers check nesting depth
 * before a non-throwing parse and return nullopt for input they refuse. Nothing is remembered
 * between calls.
 */
#include "companion/server_rules.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "base/json_depth.hpp"
#include "base/text_util.hpp"
#include "companion/auth.hpp"
#include "companion/device/coordinates.hpp"

namespace pexora::server {

namespace {

using Json = nlohmann::ordered_json;

using H = RouteHandlers;
constexpr AccessKind kPublic = AccessKind::public_route;
constexpr AccessKind kToken = AccessKind::token;
// The size must equal the number of rows: too many rows do not compile, but too few leave an empty
// row with a null handler. A method and path pair should appear once, since find_route stops at
// the first match.
constexpr std::array<Route, 11> kRoutes = {{
    {"GET", "/status", kPublic, &H::status, /*any_origin=*/true},
    {"GET", "/devices", kPublic, &H::devices},
    {"GET", "/auth/session", kPublic, &H::auth_session},
    {"POST", "/auth/pair-code", kToken, &H::auth_pair_code},
    {"POST", "/auth/exchange", AccessKind::pair_code_exchange, &H::auth_exchange},
    {"POST", "/pair", kToken, &H::pair_device},
    {"POST", "/location", kToken, &H::location},
    {"POST", "/clear", kToken, &H::clear},
    {"POST", "/drive/location", kToken, &H::drive_move},
    {"POST", "/drive/release", kToken, &H::drive_stay},
    {"POST", "/drive/clear", kToken, &H::drive_restore},
}};

// Sent as text in the preflight reply, while preflight_reply compares the requested method with
// its own literals; a new method has to be added in both places.
constexpr std::string_view kAllowMethods = "GET, POST, OPTIONS";
// Kept in lower case because preflight_reply lowers each requested name before it looks here. The
// reply spells the same names out in a string of its own.
constexpr std::array<std::string_view, 3> kAllowHeaders = {"authorization", "content-type",
                                                           "x-pexora-client"};
// Every body is one flat object (one level). Members a body does not declare are ignored, so a
// client may send a little structure in them, but no body needs more than a few levels; deeper
// text is refused before a document is built from it.
constexpr std::size_t kMaxBodyDepth = 8;

using text::lower;
using text::trim;

// An empty Origin counts as no Origin, so the access check, the preflight and the helpers below
// agree on what "none" means.
std::optional<std::string_view> origin_of(const Request& r) {
  auto o = r.header("origin");
  if (!o || o->empty()) return std::nullopt;
  return o;
}

// Only our own loopback names reach the routes: a page that rebinds its own host name to
// 127.0.0.1 sends its own name here and is refused.
bool host_allowed(std::optional<std::string_view> host, int port) {
  if (!host) return false;
  const std::string_view h = trim(*host);
  // Sixteen characters hold any 32-bit int, sign included, so to_chars cannot run out of room and
  // its error code can be ignored.
  char digits[16];
  const auto [end, ignored] = std::to_chars(digits, digits + sizeof digits, port);
  (void)ignored;
  const std::string_view own_port(digits, static_cast<std::size_t>(end - digits));
  for (const std::string_view name :
       {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
    // A matching prefix is not enough; what follows decides. With port 8765, "LOCALHOST" and
    // "localhost:8765" pass, while "localhost.example:8765" leaves ".example:8765" and is refused,
    // as is "localhost:" with no digits.
    if (h.size() < name.size() || !text::equals_ignoring_case(h.substr(0, name.size()), name))
      continue;
    const std::string_view rest = h.substr(name.size());
    if (rest.empty() || (rest.front() == ':' && rest.substr(1) == own_port)) return true;
  }
  return false;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so length limits are in
// characters: "é" is the two bytes C3 A9 and counts as 1.
std::size_t utf8_length(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::optional<Json> parse_object(const std::string& body) {
  if (!text::json_depth_within(body, kMaxBodyDepth)) return std::nullopt;
  // With exceptions off, broken text, an empty body included, comes back as a discarded value,
  // which the next line refuses.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Foreign origins may call some path of it (whatever the method).
bool any_origin_path(std::string_view path) {
  return std::any_of(kRoutes.begin(), kRoutes.end(),
                     [&](const Route& r) { return r.path == path && r.any_origin; });
}

// An optional member that must be a string or null; false when it is something else.
bool optional_udid(const Json& obj, OptionalUdid& out) {
  // Absent and null both succeed and leave `out` as the caller made it.
  auto it = obj.find("udid");
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Absence keeps the default already in `out`. Unlike a udid, an explicit null is refused, since it
// is not a boolean.
bool optional_bool(const Json& obj, const char* name, bool& out) {
  auto it = obj.find(name);
  if (it == obj.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// The member is required here: absence fails like a wrong type. Both bounds are inclusive, and
// `out` is written only on success.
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
    // Plus signs become spaces before the escapes are decoded; the other way round, a plus sent as
    // %2B would turn into a space too.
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
    // A key with a broken escape sets `malformed` but the search goes on and may still return a
    // value, so callers must test the flag first. Values of other parameters are never decoded, so
    // a broken escape in them goes unnoticed.
    if (!key || *key != name) continue;
    // A name without "=" counts as present with an empty value.
    return decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace

std::span<const Route> routes() {
  return kRoutes;
}

// Method and path must match exactly, letter case included. The pointer leads into the constant
// table, so it stays valid for the whole run and is not the caller's to free.
const Route* find_route(std::string_view method, std::string_view path) {
  for (const Route& r : kRoutes)
    if (r.method == method && r.path == path) return &r;
  return nullptr;
}

std::string allowed_methods(std::string_view path) {
  std::string out;
  for (const Route& r : kRoutes) {
    // Skips a method already listed, by a substring search. That works as long as no method's name
    // is contained in another's, which holds for GET and POST.
    if (r.path != path || out.find(r.method) != std::string::npos) continue;
    if (!out.empty()) out += ", ";
    out += r.method;
  }
  return out;
}

// Copies the header values into strings, so the query does not depend on the request's lifetime.
AccessQuery access_query(const Request& request, bool dev_open) {
  const auto text = [](std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(*v) : std::nullopt;
  };
  return AccessQuery{request.method,
                     request.path,
                     text(origin_of(request)),
                     text(request.header("host")),
                     text(request.header("authorization")),
                     dev_open};
}

// The checks run in the order Host, Origin, token, and the first to fail settles the answer.
Access decide_access(const AccessQuery& query, int port, std::string_view token) {
  // Preflights, in any letter case, go on to the cross-origin layer, which answers them.
  if (text::equals_ignoring_case(query.method, "options")) return Access::granted;
  if (!host_allowed(query.host, port)) return Access::forbidden_origin;

  const bool origin_ok = !query.origin || auth::origin_allowed(query.origin);
  // A foreign origin gets past this point only on a path with an any_origin row: GET /devices
  // stops here, GET /status goes on and is granted below.
  if (!origin_ok && !any_origin_path(query.path)) return Access::forbidden_origin;
  if (const Route* route = find_route(query.method, query.path)) {
    if (route->access != AccessKind::token) return Access::granted;
  } else if (query.method == "GET") {
    return Access::granted;  // the router answers: not found, or the method is not allowed
  }
  // Reached by token routes and by requests other than GET that match no row, so a POST to an
  // unknown path without the token is unauthorized rather than not found.
  if (!query.dev_open && !auth::token_matches(auth::extract_bearer(query.authorization), token)) {
    return Access::unauthorized;
  }
  // Still matters for an any_origin path asked with an unserved method: a foreign POST /status is
  // refused here even with the right token.
  if (!origin_ok && !query.dev_open) return Access::forbidden_origin;
  return Access::granted;
}

std::optional<Reply> preflight_reply(const Request& request) {
  const auto origin = origin_of(request);
  const auto requested_method = request.header("access-control-request-method");
  if (request.method != "OPTIONS" || !origin || !requested_method) return std::nullopt;

  // Granted only to allowed origins, for our methods and headers.
  Reply r;
  r.content_type = "text/plain; charset=utf-8";
  // Failures are collected in the order origin, method, headers, but only the first is named: a
  // foreign origin asking for PUT gets "Disallowed CORS origin".
  std::vector<std::string> failures;
  if (!auth::origin_allowed(origin)) failures.push_back("origin");
  const std::string m(trim(*requested_method));
  if (m != "GET" && m != "POST" && m != "OPTIONS") failures.push_back("method");
  if (auto hs = request.header("access-control-request-headers")) {
    std::string_view rest = *hs;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      // Header names ignore letter case, and empty list items are skipped. "Content-Type,,X-Foo"
      // passes its first item, skips the second and fails on "x-foo".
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
  // Names the one origin instead of a wildcard, so Vary tells caches that the reply differs by
  // Origin. Max-Age lets a browser reuse the answer for 600 seconds.
  r.headers = {{"Access-Control-Allow-Origin", std::string(*origin)},
               {"Vary", "Origin"},
               {"Access-Control-Allow-Methods", std::string(kAllowMethods)},
               {"Access-Control-Allow-Headers", "Authorization, Content-Type, X-Pexora-Client"},
               {"Access-Control-Max-Age", "600"}};
  // Browsers may ask this before a page reaches into a private network; the grant is sent only
  // when asked for, and only after the checks above have passed.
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

// A request without an Origin is not foreign, yet allowed_origin returns nothing for it as well.
bool foreign_origin(const Request& request) {
  const auto origin = origin_of(request);
  return origin && !auth::origin_allowed(origin);
}

// The outer optional says whether the query was valid, the inner one whether it named a udid:
// "udid=" gives a valid result holding none.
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

// Parses for itself because parse_object would refuse the empty and null bodies that are allowed
// here; both mean no udid.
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
  // A missing coordinate becomes a JSON null, which leaves the verdict on both values to
  // coordinates_problem.
  out.latitude = object->value("latitude", Json());
  out.longitude = object->value("longitude", Json());
  if (device::coordinates_problem(out.latitude, out.longitude)) return std::nullopt;
  if (!optional_udid(*object, out.udid)) return std::nullopt;
  // Without `drive` these members are ignored even if sent, so the token stays empty and `reopen`
  // false.
  if (drive && (!string_within(*object, "token", 8, 80, out.token) ||
                !optional_bool(*object, "reopen", out.reopen))) {
    return std::nullopt;
  }
  return out;
}

std::optional<DriveControlBody> read_drive_control_body(const std::string& body) {
  auto object = parse_object(body);
  DriveControlBody out;
  // The object test must come first, as the later calls dereference it. {"token": "abcdefgh"} just
  // reaches the minimum of 8 and leaves `force` false and the udid unset.
  if (!object || !string_within(*object, "token", 8, 80, out.token) ||
      !optional_bool(*object, "force", out.force) || !optional_udid(*object, out.udid)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace pexora::server
