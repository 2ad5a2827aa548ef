// The access check as the pure decision it is, case by case without an engine: the outcomes by
// method, path, origin, Authorization and development switch, the replies of a refusal, and
// the route table that the decision and the router share.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "companion/auth.hpp"
#include "companion/server.hpp"
#include "companion/server_rules.hpp"
#include "core/support.hpp"

namespace pexora::testing {
namespace {

using Json = nlohmann::ordered_json;
using server::Access;
using server::AccessQuery;

// The port takes part in the decision: query() puts it into the Host value and outcome() hands it
// to decide_access. The two must agree, or every case would be refused for its host.
constexpr int kPort = 48765;
const std::string kToken = "session-token-0123456789abcdefghijklmnopqrstu";
constexpr const char* kAllowed = "http://localhost:3000";
constexpr const char* kForeign = "https://evil.example";

AccessQuery query(const std::string& method, const std::string& path,
                  std::optional<std::string> origin, std::optional<std::string> authorization,
                  bool dev_open = false) {
  return AccessQuery{
      method,        path,    std::move(origin), "127.0.0.1:" + std::to_string(kPort),
      authorization, dev_open};
}

// An absent origin or token prints as "-", which keeps it apart from an empty one. The host is not
// printed, so the host name test traces that itself.
std::string describe(const AccessQuery& q) {
  return q.method + " " + q.path + " origin=" + q.origin.value_or("-") +
         " auth=" + q.authorization.value_or("-") + (q.dev_open ? " dev-open" : "");
}

// The status the caller sees: 0 when the request is passed on to the cross-origin layer and the
// routes, else the refusal's own, whose reply is checked on the way.
int outcome(const AccessQuery& q) {
  const Access access = server::decide_access(q, kPort, kToken);
  // Returns before a reply is asked for, and 0 is no HTTP status, so a granted request cannot be
  // mistaken for a refusal.
  if (access == Access::granted) return 0;
  const server::Reply reply = server::access_refusal(access);
  const Json j = Json::parse(reply.body);
  EXPECT_EQ(reply.content_type, "application/json");
  // The error code must follow from the status: 401 goes with "unauthorized", anything else with
  // "forbidden_origin". Whether it is the right status is left to the caller's own comparison.
  EXPECT_EQ(j["error"]["code"], reply.status == 401 ? "unauthorized" : "forbidden_origin");
  EXPECT_EQ(j.size(), 6u);             // an empty status report, not enriched
  EXPECT_TRUE(reply.headers.empty());  // the access check adds no cross-origin grant
  return reply.status;
}

TEST(AccessDecision, OutcomesByMethodPathOriginAndToken) {
  const std::string valid = "Bearer " + kToken;
  struct Case {
    std::string method, path;
    std::optional<std::string> origin, authorization;
    int status;  // 0: passed on to the routes
  };
  // Neighbouring rows show which check wins. POST /clear from a foreign origin without a token
  // gives 403, so the origin is judged first there; HEAD /status gives 401 without a token and 403
  // with one, so there the token comes first. The word "Bearer" matches in any letter case and two
  // spaces may follow it, but a tab gives 401. An origin may end in a slash, while a path or a
  // capitalised scheme gives 403.
  const std::vector<Case> cases = {
      {"GET", "/status", std::nullopt, std::nullopt, 0},
      {"GET", "/status", kAllowed, std::nullopt, 0},
      {"GET", "/status", kForeign, std::nullopt, 0},
      {"GET", "/devices", kForeign, std::nullopt, 403},
      {"GET", "/auth/session", kForeign, std::nullopt, 403},
      {"GET", "/nope", kForeign, std::nullopt, 403},
      {"GET", "/nope", std::nullopt, std::nullopt, 0},
      {"GET", "/location", std::nullopt, std::nullopt, 0},  // the router answers 405
      {"POST", "/auth/exchange", kForeign, std::nullopt, 403},
      {"POST", "/auth/exchange", std::nullopt, std::nullopt, 0},
      {"POST", "/clear", std::nullopt, valid, 0},
      {"POST", "/clear", kAllowed, valid, 0},
      {"POST", "/clear", kForeign, valid, 403},
      {"POST", "/clear", std::nullopt, std::nullopt, 401},
      {"POST", "/clear", kAllowed, std::nullopt, 401},
      {"POST", "/clear", kForeign, std::nullopt, 403},
      {"POST", "/clear", std::nullopt, "Bearer wrong-token", 401},
      {"POST", "/clear", std::nullopt, "bearer " + kToken, 0},
      {"POST", "/clear", std::nullopt, "BEARER  " + kToken, 0},
      {"POST", "/clear", std::nullopt, "Bearer\t" + kToken, 401},
      {"POST", "/clear", std::nullopt, "Bearer", 401},
      {"POST", "/clear", std::nullopt, "Token " + kToken, 401},
      {"POST", "/clear", std::nullopt, kToken, 401},
      {"POST", "/clear", "http://localhost:3000/", valid, 0},
      {"POST", "/clear", "http://localhost:3000/app", valid, 403},
      {"POST", "/clear", "HTTP://localhost:3000", valid, 403},
      {"POST", "/clear", "null", valid, 403},
      {"POST", "/nope", std::nullopt, std::nullopt, 401},  // before the router's 404
      {"POST", "/status", std::nullopt, std::nullopt, 401},
      {"POST", "/status", std::nullopt, valid, 0},  // the router answers 405
      {"HEAD", "/status", std::nullopt, std::nullopt, 401},
      {"HEAD", "/devices", kForeign, std::nullopt, 403},
      {"HEAD", "/status", kForeign, std::nullopt, 401},
      {"HEAD", "/status", kForeign, valid, 403},
      {"HEAD", "/status", std::nullopt, valid, 0},
      {"PUT", "/status", std::nullopt, std::nullopt, 401},
      {"OPTIONS", "/location", kForeign, std::nullopt, 0},  // the cross-origin layer refuses it
      {"options", "/nope", kForeign, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const AccessQuery q = query(c.method, c.path, c.origin, c.authorization);
    SCOPED_TRACE(describe(q));
    EXPECT_EQ(outcome(q), c.status);
  }
}

TEST(AccessDecision, RefusesForeignHostNames) {
  // A page whose own host name resolves to 127.0.0.1 sends that name: refused before anything else.
  const std::string p = std::to_string(kPort);
  struct Case {
    std::optional<std::string> host;
    int status;
  };
  // The port may be left out and letter case is ignored, but a port that is given must be kPort:
  // "localhost" passes and "localhost:1" does not. "127.0.0.1.nip.io" begins with the loopback
  // address, so a comparison of prefixes would wrongly accept it. An empty host is refused like an
  // absent one.
  for (const Case& c : std::vector<Case>{{"evil.example:" + p, 403},
                                         {"evil.example", 403},
                                         {"127.0.0.1.nip.io:" + p, 403},
                                         {"", 403},
                                         {std::nullopt, 403},
                                         {"127.0.0.1:" + p, 0},
                                         {"localhost:" + p, 0},
                                         {"localhost", 0},
                                         {"127.0.0.1", 0},
                                         {"LOCALHOST:" + p, 0},
                                         {"localhost:1", 403}}) {
    SCOPED_TRACE(c.host.value_or("<none>"));
    // GET /status without an origin or a token is granted with a good host, so a 403 here can come
    // only from the host set on the next line.
    AccessQuery q = query("GET", "/status", std::nullopt, std::nullopt);
    q.host = c.host;
    EXPECT_EQ(outcome(q), c.status);
  }
}

TEST(AccessDecision, DevelopmentSwitchOpensTokenRoutesOnlyForItsExactValues) {
  struct Case {
    std::optional<std::string> value;
    bool open;
  };
  // Spaces around the value are ignored, as " true " shows, but letter case counts, so "TRUE"
  // leaves the switch off.
  for (const Case& c : {Case{"1", true}, Case{" true ", true}, Case{"yes", true},
                        Case{"TRUE", false}, Case{"0", false}, Case{std::nullopt, false}}) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    std::map<std::string, std::string> env;
    // The unset case leaves the variable out of the map altogether instead of giving it an empty
    // value.
    if (c.value) env["PEXORA_COMPANION_DEV_OPEN"] = *c.value;
    // The switch is read from this made-up environment, so a variable set in the shell that runs
    // the tests cannot change the result.
    const bool dev_open = auth::dev_switch_on(fake_system(SystemKind::other, "/nonexistent", env));
    // The request carries no token, so the switch alone decides between 0 and 401.
    EXPECT_EQ(outcome(query("POST", "/clear", std::nullopt, std::nullopt, dev_open)),
              c.open ? 0 : 401);
    // A foreign origin stays refused with the switch on.
    EXPECT_EQ(outcome(query("POST", "/clear", kForeign, "Bearer " + kToken, dev_open)), 403);
  }
}

TEST(RouteTable, ServesEachPathToOneMethodAndNamesItForTheAllowHeader) {
  for (const auto& route : server::routes()) {
    SCOPED_TRACE(std::string(route.method) + " " + std::string(route.path));
    // Compares addresses: the lookup must return the table's own entry, not an equal copy. A
    // second row with the same method and path would fail here, because the lookup can return just
    // one of the two.
    EXPECT_EQ(server::find_route(route.method, route.path), &route);
    // Holds the table to one method for each path. If a path had two rows with different methods,
    // the single answer for that path could not equal both.
    EXPECT_EQ(server::allowed_methods(route.path), route.method);
    EXPECT_NE(route.handler, nullptr);
  }
  // A lookup needs the exact method: HEAD is not served by the GET route, although HTTP relates
  // the two.
  EXPECT_EQ(server::find_route("HEAD", "/status"), nullptr);
  EXPECT_EQ(server::find_route("POST", "/status"), nullptr);
  // The empty answer marks a path that no route has, which tells an unknown path from a known one
  // asked with the wrong method.
  EXPECT_EQ(server::allowed_methods("/nope"), "");
  EXPECT_EQ(server::allowed_methods("/status"), "GET");
  EXPECT_EQ(server::allowed_methods("/location"), "POST");
}

}  // namespace
}  // namespace pexora::testing
