// The engine's request path: access check, cross-origin layer, routes and reply shaping.
#include "companion/apple_support.hpp"
#include "companion/device/coordinates.hpp"
#include "companion/paths.hpp"
#include "companion/server.hpp"
#include "companion/server_rules.hpp"
#include "companion/single_instance.hpp"
#include "pexora/config.hpp"

namespace pexora::server {

namespace asio = boost::asio;

namespace {

// Serialises without indentation and sets only the status and body, so other Reply fields keep
// their defaults. dump() throws on a string that is not valid UTF-8, so text put into a report
// must already be UTF-8.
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

// The reply to a body or query that fails validation, whichever value failed.
Reply invalid_body() {
  return json_reply(400, device::empty(device::error_object("invalid_coordinates",
                                                            device::kCoordinatesOutOfRange)));
}

Reply detail_reply(int status, std::string_view detail) {
  return json_reply(status, Json{{"detail", detail}});
}

// Derives the HTTP status from the report's own error. A missing or null error, or one without a
// code, gives 200; {"code": "invalid_coordinates"} gives 400; any other code, even one that is not
// a string, gives 409.
int _status_for(const Json& report) {
  auto it = report.find("error");
  if (it == report.end() || !it->is_object()) return 200;
  auto code = it->find("code");
  if (code == it->end() || code->is_null()) return 200;
  if (code->is_string() && code->get_ref<const std::string&>() == "invalid_coordinates") return 400;
  return 409;
}

}  // namespace

// Every value but unauthorized falls through to 403, granted included, so callers must test for
// granted first, as _secure_local_api does.
Reply access_refusal(Access access) {
  if (access == Access::unauthorized)
    return _unauthorized("Pexora Companion requires a valid local session token.");
  return _forbidden_origin();
}

// The context holds references to the pool, the device and the pairing codes, so all three must
// outlive the Api; the credentials are held by value.
Api::Api(ApiContext ctx) : ctx_(std::move(ctx)) {}

// The request is passed by reference through the whole chain of coroutines, so the caller must
// keep it alive until the returned awaitable has finished.
asio::awaitable<Reply> Api::handle(const Request& request) {
  return _secure_local_api(request);
}

// The check comes before everything else: a refused request gets neither a preflight answer nor
// cross-origin headers, and no route runs for it.
asio::awaitable<Reply> Api::_secure_local_api(const Request& request) {
  const Access access = decide_access(access_query(request, auth::dev_switch_on(ctx_.system)),
                                      ctx_.port, ctx_.credentials.token);
  if (access != Access::granted) co_return access_refusal(access);
  co_return co_await _cors(request);
}

// A preflight is answered without touching the routes. Otherwise the headers are added after
// routing, so that a 404, a 405 or a failed device operation also stays readable to a page from an
// allowed origin.
asio::awaitable<Reply> Api::_cors(const Request& request) {
  if (auto preflight = preflight_reply(request)) co_return std::move(*preflight);
  Reply reply = co_await _route(request);
  if (auto origin = allowed_origin(request)) {
    reply.headers.emplace_back("Access-Control-Allow-Origin", std::move(*origin));
    // The allowed origin is echoed back, so the reply differs by origin; Vary keeps a cache from
    // serving one origin's copy to another.
    reply.headers.emplace_back("Vary", "Origin");
  }
  co_return reply;
}

// The drive state is taken only after the support read has resumed, so a change made during that
// wait still shows in the reply.
asio::awaitable<Json> Api::_enrich_status(Json report) {
  Json support = co_await apple_support::read_apple_device_support(ctx_.pool, ctx_.system);
  co_return _enriched(std::move(report), std::move(support), ctx_.device.drive_state());
}

Json Api::_enriched(Json report, Json support, Json drive) const {
  static const Json kNoDevice = Json::object();
  auto dev_it = report.find("device");
  const Json& dev = (dev_it != report.end() && dev_it->is_object()) ? *dev_it : kNoDevice;
  auto udid = dev.find("udid");
  // Connected means a device object with a non-empty string udid. With "udid": "" or a null device
  // this is false, though a name that is present is still reported.
  const bool connected =
      udid != dev.end() && udid->is_string() && !udid->get_ref<const std::string&>().empty();
  auto name = dev.find("name");
  Json device_name = name != dev.end() ? *name : Json(nullptr);
  auto ct = dev.find("connectionType");
  Json connection_type =
      (ct != dev.end() && ct->is_string() && !ct->get_ref<const std::string&>().empty())
          ? *ct
          : Json(nullptr);
  // This must run before the report is moved below, as must the copies of the name and connection
  // type above: the iterators and the dev reference point into the report.
  std::optional<Json> error = apple_support::override_error(report, support);

  // The report itself becomes the reply, its members first and in their order.
  Json out = std::move(report);
  // Assigning to a key the report already has replaces the value in place, while a new key goes to
  // the end. These values therefore win over members of the same name in the report.
  out["drive"] = std::move(drive);
  out["status"] = "running";
  out["version"] = std::string(config::version);
  out["platform"] = paths::platform_id(ctx_.system);
  out["deviceConnected"] = connected;
  out["deviceName"] = std::move(device_name);
  out["connectionType"] = std::move(connection_type);
  out["appleDeviceSupport"] = std::move(support);
  // Without an override the report's own error, if it has one, stays as it was moved in.
  if (error) out["error"] = std::move(*error);
  return out;
}

asio::awaitable<Reply> Api::_reply(Json report) {
  // Taken from the bare report before it is moved away. An error that only the support record adds
  // therefore shows in the body without changing the status: a report without an error still
  // answers 200.
  const int status = _status_for(report);
  Json enriched = co_await _enrich_status(std::move(report));
  co_return json_reply(status, enriched);
}

asio::awaitable<Reply> Api::_route(const Request& request) {
  // HEAD reaches a route only with a valid token; it is answered like GET without the body.
  const std::string_view method =
      request.method == "HEAD" ? std::string_view("GET") : std::string_view(request.method);
  if (const Route* route = find_route(method, request.path)) {
    Reply reply = co_await (this->*route->handler)(request);
    co_return reply;
  }
  // A non-empty list means the path exists under other methods, which makes this a 405 naming them
  // in Allow; an empty one falls through to the 404.
  if (std::string allow = allowed_methods(request.path); !allow.empty()) {
    Reply r = detail_reply(405, "Method Not Allowed");
    r.headers.emplace_back("Allow", std::move(allow));
    co_return r;
  }
  // The commonest refusal of all, its body made once.
  static const std::string kNotFoundBody = Json{{"detail", "Not Found"}}.dump();
  Reply not_found;
  not_found.status = 404;
  not_found.body = kNotFoundBody;
  co_return not_found;
}

// Each awaited report gets a name: GCC 12 mishandles temporaries of co_await inside conditional
// expressions and nested calls.

asio::awaitable<Reply> Api::status(const Request& request) {
  auto udid = read_status_query(request.query);
  if (!udid) co_return invalid_body();
  Json report = co_await ctx_.device.read_status(*udid);
  Json support = co_await apple_support::read_apple_device_support(ctx_.pool, ctx_.system);
  Json drive = ctx_.device.drive_state();
  // A burst of reads sees the same report again and again: the body is made again only when
  // one of the three parts it is made of changed (comparing them costs far less than making it).
  auto& memo = status_memo_;
  // All awaits are done by this point, so with the one thread that runs the io_context no other
  // request can change the memo between this comparison and the copy of its body. There is a
  // single memo, so reads that alternate between two differing reports rebuild the body each time.
  if (!memo || memo->report != report || memo->support != support || memo->drive != drive) {
    // The three parts are passed as copies because the memo keeps the originals for the next
    // comparison.
    std::string body = _enriched(report, support, drive).dump();
    memo = StatusMemo{std::move(report), std::move(support), std::move(drive), std::move(body)};
  }
  Reply reply;
  // Fixed at 200: unlike _reply, a status read reports a device error in the body only.
  reply.status = 200;
  reply.body = memo->body;
  co_return reply;
}

asio::awaitable<Reply> Api::devices(const Request& /*request*/) {
  Json report = co_await ctx_.device.read_status();
  Json enriched = co_await _enrich_status(std::move(report));
  Json out = Json::object();
  out["companion"] = true;
  out["version"] = std::string(config::version);
  out["platform"] = paths::platform_id(ctx_.system);
  out["devices"] = Json::array();
  // The list holds at most the one device of the report, while deviceCount is passed on
  // separately: a report with one device object and a count of 2 gives one entry and 2.
  if (enriched.contains("device") && enriched["device"].is_object())
    out["devices"].push_back(enriched["device"]);
  auto count = enriched.find("deviceCount");
  out["deviceCount"] = (count != enriched.end() && count->is_number_integer()) ? *count : Json(0);
  out["appleDeviceSupport"] = enriched["appleDeviceSupport"];
  // The key is always present, null when there is no error.
  out["error"] = enriched.value("error", Json());
  co_return json_reply(200, out);
}

asio::awaitable<Reply> Api::auth_session(const Request& request) {
  // This reply carries the session token, so the origin must be positively allowed before anything
  // is built.
  if (!allowed_origin(request)) co_return _forbidden_origin();
  Json out = Json::object();
  out["companion"] = true;
  out["version"] = std::string(config::version);
  out["platform"] = paths::platform_id(ctx_.system);
  out["installId"] = ctx_.credentials.install_id;
  out["token"] = ctx_.credentials.token;
  out["port"] = single_instance::companion_port(ctx_.system);
  co_return json_reply(200, out);
}

asio::awaitable<Reply> Api::auth_pair_code(const Request& /*request*/) {
  Json out = Json::object();
  out["code"] = ctx_.pair_codes.issue_pair_code();
  // A literal, not read from the pairing codes: a change of lifetime there does not change what is
  // announced here.
  out["expiresIn"] = 120;
  co_return json_reply(200, out);
}

asio::awaitable<Reply> Api::auth_exchange(const Request& request) {
  auto code = read_exchange_code(request.body);
  if (!code) co_return invalid_body();
  if (foreign_origin(request)) co_return _forbidden_origin();
  // Comes last, so that a malformed body or a foreign origin is turned away before the code is
  // consumed.
  if (!ctx_.pair_codes.consume_pair_code(*code))
    co_return _unauthorized("That pairing code is invalid or expired.");
  Json out = Json::object();
  out["companion"] = true;
  out["version"] = std::string(config::version);
  out["installId"] = ctx_.credentials.install_id;
  out["token"] = ctx_.credentials.token;
  co_return json_reply(200, out);
}

// Body and operation are taken by value so that they live in the coroutine's frame. The route
// methods are plain functions that return before this starts running; references to their
// temporaries would dangle, and the operation may use the body until its await ends.
template <class Body, class Operation>
asio::awaitable<Reply> Api::_device_route(std::optional<Body> body, Operation operation) {
  if (!body) co_return invalid_body();
  Json report = co_await operation(*body);
  co_return co_await _reply(std::move(report));
}

asio::awaitable<Reply> Api::pair_device(const Request& request) {
  return _device_route(read_udid_body(request.body),
                       [this](const OptionalUdid& udid) { return ctx_.device.pair(udid); });
}

asio::awaitable<Reply> Api::location(const Request& request) {
  return _device_route(read_location_body(request.body, /*drive=*/false),
                       [this](const LocationBody& b) {
                         return ctx_.device.set_location(b.latitude, b.longitude, b.udid);
                       });
}

asio::awaitable<Reply> Api::clear(const Request& request) {
  return _device_route(read_udid_body(request.body), [this](const OptionalUdid& udid) {
    return ctx_.device.clear_location(udid);
  });
}

asio::awaitable<Reply> Api::drive_move(const Request& request) {
  return _device_route(
      read_location_body(request.body, /*drive=*/true), [this](const LocationBody& b) {
        // Unlike location, this passes on the token and the reopen flag, which the reader is asked
        // for with drive set to true.
        return ctx_.device.drive_location(b.latitude, b.longitude, b.token, b.reopen, b.udid);
      });
}

asio::awaitable<Reply> Api::drive_stay(const Request& request) {
  return _device_route(read_drive_control_body(request.body), [this](const DriveControlBody& b) {
    return ctx_.device.drive_release(b.token, b.force, b.udid);
  });
}

asio::awaitable<Reply> Api::drive_restore(const Request& request) {
  return _device_route(read_drive_control_body(request.body), [this](const DriveControlBody& b) {
    return ctx_.device.drive_clear(b.token, b.force, b.udid);
  });
}

}  // namespace pexora::server
