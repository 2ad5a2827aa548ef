// The request path as far as it goes without a socket or the phone: the HTTP frame's parser
// with the engine's limits, then the access check, the preflight answer and the body and query
// rules, on up to four requests pipelined on one connection.
#include <string>

#include "companion/auth.hpp"
#include "companion/server_http.hpp"
#include "companion/server_rules.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace pexora::server;

constexpr int kPort = 8765;
const std::string kToken = "fuzz-session-token-0123456789abcdef";

void apply_rules(const Request& request) {
  const Access closed = decide_access(access_query(request, false), kPort, kToken);
  decide_access(access_query(request, true), kPort, kToken);
  // Without the development switch, only GET, OPTIONS (in any case) and the code exchange pass
  // without the session token.
  std::string method = request.method;
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (closed == Access::granted && request.method != "GET" && method != "OPTIONS" &&
      !(request.method == "POST" && request.path == "/auth/exchange")) {
    PEXORA_FUZZ_CHECK(pexora::auth::extract_bearer(request.header("authorization")) == kToken);
  }
  // What the router serves and what it refuses with 405 come from the same table.
  if (const Route* route = find_route(request.method, request.path)) {
    PEXORA_FUZZ_CHECK(allowed_methods(request.path).find(route->method) != std::string::npos);
  }

  if (auto preflight = preflight_reply(request)) {
    PEXORA_FUZZ_CHECK(preflight->status == 200 || preflight->status == 400);
    PEXORA_FUZZ_CHECK(preflight->status == 400 || allowed_origin(request));
  }
  PEXORA_FUZZ_CHECK(!(allowed_origin(request) && foreign_origin(request)));

  read_status_query(request.query);
  read_exchange_code(request.body);
  read_udid_body(request.body);
  for (bool drive : {false, true}) {
    if (auto body = read_location_body(request.body, drive)) {
      const double latitude = body->latitude.get<double>();
      const double longitude = body->longitude.get<double>();
      PEXORA_FUZZ_CHECK(latitude >= -90 && latitude <= 90);
      PEXORA_FUZZ_CHECK(longitude >= -180 && longitude <= 180);
    }
  }
  read_drive_control_body(request.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = pexora::fuzz::text_of(data, size);
  const Limits limits;  // the engine's own
  for (int i = 0; i < 4 && !bytes.empty(); ++i) {
    ParsedRequest parsed = parse_request(bytes, limits);
    PEXORA_FUZZ_CHECK(parsed.consumed <= bytes.size());
    PEXORA_FUZZ_CHECK(!(parsed.request && parsed.refusal));
    if (parsed.refusal) {
      const int status = parsed.refusal->status;
      PEXORA_FUZZ_CHECK(status == 400 || status == 413 || status == 431);
      break;
    }
    if (!parsed.request) break;
    PEXORA_FUZZ_CHECK(parsed.consumed > 0);
    PEXORA_FUZZ_CHECK(parsed.request->body.size() <= limits.max_body_bytes);
    apply_rules(*parsed.request);
    bytes.remove_prefix(parsed.consumed);
  }
  return 0;
}
