// The rules of the request path that need neither a socket nor the phone: the route table,
// who may reach the routes, the answer to a cross-origin preflight, and what a body or query must
// hold. The API applies them in this order; the fuzz target of the request path calls them
// directly.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "companion/server_http.hpp"

namespace pexora::server {

// The handlers of the routes, one per row of the route table. The API implements them; the table
// and the access check need only their names.
class RouteHandlers {
 public:
  virtual boost::asio::awaitable<Reply> status(const Request& request) = 0;
  virtual boost::asio::awaitable<Reply> devices(const Request& request) = 0;
  virtual boost::asio::awaitable<Reply> auth_session(const Request& request) = 0;
  virtual boost::asio::awaitable<Reply> auth_pair_code(const Request& request) = 0;
  virtual boost::asio::awaitable<Reply> auth_exchange(const Request& request) = 0;
  virtual boost::asio::awaitable<Reply> pair_device(const Request& request) = 0;
  virtual boost::asio::awaitable<Reply> location(const Request& request) = 0;
  virtual boost::asio::awaitable<Reply> clear(const Request& request) = 0;
  virtual boost::asio::awaitable<Reply> drive_move(const Request& request) = 0;
  virtual boost::asio::awaitable<Reply> drive_stay(const Request& request) = 0;
  virtual boost::asio::awaitable<Reply> drive_restore(const Request& request) = 0;

 protected:
  ~RouteHandlers() = default;
};
using RouteHandler = boost::asio::awaitable<Reply> (RouteHandlers::*)(const Request&);

// Who may call a route.
enum class AccessKind {
  public_route,        // anyone without an origin or from an allowed one; no token
  pair_code_exchange,  // the same: the pair code in the body is the credential
  token,               // the session token, unless the development switch is on
};

struct Route {
  std::string_view method;
  std::string_view path;
  AccessKind access;
  RouteHandler handler;
  // Also answered to foreign origins: their pages cannot read the reply, which carries no
  // cross-origin grant, but a local program that sends one still learns the engine's state.
  bool any_origin = false;
};

// Every route of the API, in the order the API documents them.
std::span<const Route> routes();
// The route for that method and path; none when the path or the method is not served.
const Route* find_route(std::string_view method, std::string_view path);
// The methods served on a path, joined by ", " (the Allow header of a 405); empty when the path
// is not served at all.
std::string allowed_methods(std::string_view path);

// The access check that runs before everything else.
enum class Access {
  granted,           // on to the cross-origin layer and the routes
  forbidden_origin,  // a foreign Host (DNS rebinding) or a foreign Origin
  unauthorized,      // a call that needs the session token came without it
};
// What the access check looks at.
struct AccessQuery {
  std::string method;  // as sent
  std::string path;
  std::optional<std::string> origin;  // none when the header is absent or empty
  std::optional<std::string> host;
  std::optional<std::string> authorization;
  bool dev_open = false;  // the development switch, as read for this request
};
AccessQuery access_query(const Request& request, bool dev_open);
// The decision for a request: a pure function of the route it asks for, its Origin, Host and
// Authorization, and the development switch. `port` is the engine's own (for the Host check),
// `token` the session token.
Access decide_access(const AccessQuery& query, int port, std::string_view token);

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

}  // namespace pexora::server
