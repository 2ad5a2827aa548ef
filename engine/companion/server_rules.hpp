// The rules of the request path that need neither a socket nor the phone: who may reach the
// routes, the answer to a cross-origin preflight, and what a body or query must hold. The API
// applies them in this order; the fuzz target of the request path calls them directly.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "companion/server_http.hpp"

namespace pexora::server {

// The access check that runs before everything else.
enum class Access {
  granted,           // on to the cross-origin layer and the routes
  forbidden_origin,  // a foreign Host (DNS rebinding) or a foreign Origin
  unauthorized,      // a call that needs the session token came without it
};
// `token` is the session token; `dev_open` reads the development switch, which opens the
// token-protected calls (asked only for calls that need the token).
Access check_access(const Request& request, int port, const std::string& token,
                    const std::function<bool()>& dev_open);

// The answer to a cross-origin preflight (OPTIONS with Origin and
// Access-Control-Request-Method); nullopt when the request is not one.
std::optional<Reply> preflight_reply(const Request& request);
// The request's Origin when it is on the allow-list: replies name it back.
std::optional<std::string> allowed_origin(const Request& request);
// An Origin header that is not on the allow-list.
bool foreign_origin(const Request& request);

// What the routes read from bodies and queries; nullopt when the input fails validation.
// A udid is optional (std::nullopt: the only phone). Members a body does not declare are ignored.
using OptionalUdid = std::optional<std::string>;

// GET /status?udid=...: nullopt when an escape is broken; an empty udid means none.
std::optional<OptionalUdid> read_status_query(std::string_view query);
// POST /auth/exchange: {"code": 6..64 characters}.
std::optional<std::string> read_exchange_code(const std::string& body);
// POST /pair and /clear: no body, null, {} or {"udid": string|null}.
std::optional<OptionalUdid> read_udid_body(const std::string& body);

struct LocationBody {
  nlohmann::ordered_json latitude;   // a number in -90..90
  nlohmann::ordered_json longitude;  // a number in -180..180
  OptionalUdid udid;
  std::string token;  // drives only: 8..80 characters
  bool reopen = false;
};
// POST /location, and with `drive` POST /drive/location.
std::optional<LocationBody> read_location_body(const std::string& body, bool drive);

struct DriveControlBody {
  std::string token;  // 8..80 characters
  bool force = false;
  OptionalUdid udid;
};
// POST /drive/release and /drive/clear.
std::optional<DriveControlBody> read_drive_control_body(const std::string& body);

// One of the API's paths (whatever the method).
bool known_path(std::string_view path);
// A path served to GET.
bool is_get_path(std::string_view path);

}  // namespace pexora::server
