// The HTTP API of a running engine with virtual phones: reply shapes and member order,
// the access check, the cross-origin layer, body validation and pair codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/running_engine.hpp"

namespace pexora::testing {
namespace {

using Json = nlohmann::ordered_json;

// Written with its dash and capital letters, because UdidSelectsAfterNormalising asks for it
// without the dash and in small letters and expects this spelling back.
constexpr const char* kSerialA = "00008110-001A2B3C4D5E801E";
constexpr const char* kAllowed = "http://localhost:3000";
constexpr const char* kForeign = "https://evil.example";

// Works only because Json is ordered_json, which keeps members in the order they were parsed. The
// default nlohmann::json sorts them by name, and the order checks below would then say nothing
// about the reply. A null value gives an empty list.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

Json phone(const std::string& serial, const std::string& ios, Json extra = Json::object()) {
  // The name takes the first four characters of the serial, so both USB phones of the suite are
  // called "Phone 0000" and only the udid tells them apart.
  Json p = {{"serial", serial},  {"name", "Phone " + serial.substr(0, 4)},
            {"iosVersion", ios}, {"productType", "iPhone15,2"},
            {"paired", true},    {"developerMode", true}};
  // Members of `extra` replace those of the same name and new ones are added, so a case names only
  // what differs from a paired phone in Developer Mode.
  p.update(extra);
  return p;
}

// All tests of this fixture share one engine, so what one test leaves behind is seen by the next.
// A test that sets a location has to clear it again, since LocationRoundTripThroughTheRoutes
// starts by expecting none.
class Api : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The network-only phone stands first on purpose: an engine that simply took the first entry
    // would report it, and the checks on the udid and the count would fail.
    Json phones = {{"phones",
                    {phone("wifi-only-phone", "17.4", {{"connection", "network"}}),
                     phone(kSerialA, "17.4"), phone("00008030-000000000000002E", "16.7")}}};
    engine_ = new RunningEngine(phones);
  }
  static void TearDownTestSuite() { delete engine_; }
  static RunningEngine* engine_;
};
RunningEngine* Api::engine_ = nullptr;

TEST_F(Api, StatusReportHasItsMembersInOrder) {
  auto reply = engine_->send("GET", "/status");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  Json j = reply.json();
  // ElementsAre fails on a missing, an extra or a moved member. The first six members are the bare
  // report that validation errors consist of; the rest, from "drive" on, are added for a status
  // read.
  EXPECT_THAT(keys(j), ::testing::ElementsAre("companion", "busy", "device", "deviceCount",
                                              "simulated", "error", "drive", "status", "version",
                                              "platform", "deviceConnected", "deviceName",
                                              "connectionType", "appleDeviceSupport"));
  EXPECT_THAT(
      keys(j["device"]),
      ::testing::ElementsAre("udid", "name", "productVersion", "productType", "connectionType",
                             "paired", "developerMode", "developerImageMounted", "ready"));
  // The network-only phone is not counted; the first USB phone is read.
  EXPECT_EQ(j["device"]["udid"], kSerialA);
  EXPECT_EQ(j["deviceCount"], 2);
  EXPECT_EQ(j["status"], "running");
  // The log check in AccessLogGoesToStandardOutputWithoutHeaders spells out the same version, so
  // the two change together.
  EXPECT_EQ(j["version"], "0.1.2-beta");
  // Ties this test to engines that report Linux as their platform.
  EXPECT_EQ(j["platform"], "linux");
  EXPECT_EQ(j["deviceConnected"], true);
  EXPECT_EQ(j["deviceName"], "Phone 0000");
  EXPECT_EQ(j["connectionType"], "USB");
  EXPECT_EQ(j["device"]["ready"], true);
  // Indexing a non-const Json gives null for an absent member too; that "error" is really there is
  // held by the member list above.
  EXPECT_TRUE(j["error"].is_null());
}

TEST_F(Api, DevicesListsOnePhoneAndCountsAll) {
  Json j = engine_->send("GET", "/devices").json();
  EXPECT_THAT(keys(j), ::testing::ElementsAre("companion", "version", "platform", "devices",
                                              "deviceCount", "appleDeviceSupport", "error"));
  // The list holds just the phone that was chosen, while deviceCount covers both USB phones, so a
  // client cannot take the length of the list as the count.
  EXPECT_EQ(j["devices"].size(), 1u);
  EXPECT_EQ(j["deviceCount"], 2);
}

TEST_F(Api, UdidSelectsAfterNormalising) {
  struct Case {
    std::string query;
    std::optional<std::string> udid;
    int count;
  };
  // Dashes and letter case are ignored on both sides, so "0000-8030-000000000000002e" finds
  // 00008030-000000000000002E. An empty udid counts as no choice and leaves the first USB phone
  // with a count of 2; a match narrows the count to 1 and a miss to 0. The network-only phone is
  // not found even by its exact serial.
  for (const Case& c : {Case{"?udid=00008110001A2B3C4D5E801E", kSerialA, 1},
                        Case{"?udid=00008110-001a2b3c4d5e801e", kSerialA, 1},
                        Case{"?udid=0000-8030-000000000000002e", "00008030-000000000000002E", 1},
                        Case{"?udid=", kSerialA, 2}, Case{"?udid=nobody", std::nullopt, 0},
                        Case{"?udid=wifi-only-phone", std::nullopt, 0}}) {
    SCOPED_TRACE(c.query);
    Json j = engine_->send("GET", "/status" + c.query).json();
    if (c.udid) {
      EXPECT_EQ(j["device"]["udid"], *c.udid);
    } else {
      EXPECT_TRUE(j["device"].is_null());
      EXPECT_EQ(j["error"]["code"], "no_device");
      EXPECT_EQ(j["error"]["message"], "No iPhone is connected by USB.");
      EXPECT_EQ(j["deviceConnected"], false);
      EXPECT_TRUE(j["deviceName"].is_null());
      EXPECT_TRUE(j["connectionType"].is_null());
    }
    EXPECT_EQ(j["deviceCount"], c.count);
  }
}

TEST_F(Api, InvalidBodiesGetTheValidationReply) {
  // Nothing is converted: true and "10" are not numbers, and 123456 is not a code. A missing body
  // is refused for /location, though /clear accepts one elsewhere in these tests. In the token
  // rows "long-enough" is valid, so there only "reopen" or "force" is wrong; "short" and the 81
  // characters fail by their length.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/location", R"({"latitude": 91, "longitude": 0})"},
      {"/location", R"({"latitude": 0, "longitude": -180.5})"},
      {"/location", R"({"latitude": true, "longitude": 0})"},
      {"/location", R"({"latitude": "10", "longitude": 0})"},
      {"/location", R"({"latitude": 10})"},
      {"/location", R"({"latitude": 10, "longitude": 0, "udid": 5})"},
      {"/location", R"([10, 0])"},
      {"/location", "{not json"},
      {"/location", std::nullopt},
      {"/clear", R"({"udid": 5})"},
      {"/clear", "[]"},
      {"/drive/location", R"({"latitude": 1, "longitude": 1, "token": "short"})"},
      {"/drive/location",
       R"({"latitude": 1, "longitude": 1, "token": "long-enough", "reopen": "yes"})"},
      {"/drive/release", R"({"token": ")" + std::string(81, 'x') + R"("})"},
      {"/drive/clear", R"({"token": "long-enough", "force": 1})"},
      {"/auth/exchange", R"({"code": "12345"})"},
      {"/auth/exchange", R"({"code": ")" + std::string(65, 'x') + R"("})"},
      {"/auth/exchange", R"({"code": 123456})"},
  };
  for (const auto& [path, body] : cases) {
    SCOPED_TRACE(path + " " + body.value_or("<no body>"));
    // post() sends the session token, so these requests pass the access check and the 400 comes
    // from the body.
    auto reply = engine_->post(path, body);
    EXPECT_EQ(reply.status, 400);
    Json j = reply.json();
    EXPECT_THAT(keys(j), ::testing::ElementsAre("companion", "busy", "device", "deviceCount",
                                                "simulated", "error"));
    // The same code and message answer every invalid body, even one for pairing or releasing a
    // drive, which has no coordinates.
    EXPECT_EQ(j["error"]["code"], "invalid_coordinates");
    EXPECT_EQ(j["error"]["message"],
              "Latitude must be between -90 and 90 and longitude between -180 and 180.");
  }
  // Codes of 6 and 64 characters reach the lookup.
  for (int n : {6, 64}) {
    auto reply = engine_->post("/auth/exchange", R"({"code": ")" + std::string(n, 'x') + R"("})");
    // A code that was never issued fails in the lookup with 401 instead of 400, so both lengths
    // are within the bounds. Together with the 5 and 65 characters refused above, this fixes the
    // range at 6 to 64 inclusive.
    EXPECT_EQ(reply.status, 401) << n;
    EXPECT_EQ(reply.json()["error"]["message"], "That pairing code is invalid or expired.");
  }
}

// Nesting deeper than any body needs is refused before a document is built. Thousands of levels
// fit well inside the body limit; followed by another member, they once overflowed the stack
// while the ordered object copied its first member to make room for the next.
TEST_F(Api, DeeplyNestedBodiesAreRefusedWithTheValidationReply) {
  // nested(2) gives "[[]]": arrays inside one another, with an empty one in the middle.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // 5000 levels make 10,000 characters, so a refusal is due to the depth and not to the size.
  const std::string deep = nested(5000);
  struct Case {
    std::string path;
    std::string body;
    int status;
  };
  // The body's own object counts as a level: with nested(7) the depth is 1 + 7 = 8 and passes,
  // with nested(8) it is 9 and fails. In the last row a scan that took the escaped quote for the
  // end of the string would count the brackets after it and refuse the body.
  const std::vector<Case> cases = {
      {"/location", R"({"latitude":)" + deep + R"(,"longitude":0})", 400},
      {"/auth/exchange", R"({"code":)" + deep + R"(,"more":0})", 400},  // needs no token
      {"/clear", R"({"udid":)" + deep + R"(,"more":0})", 400},
      {"/drive/release", R"({"force":)" + deep + R"(,"token":"long-enough"})", 400},
      // Members that no body declares may nest up to eight levels in all, one more is refused.
      {"/location", R"({"latitude":1,"longitude":2,"extra":)" + nested(7) + "}", 200},
      {"/location", R"({"latitude":1,"longitude":2,"extra":)" + nested(8) + "}", 400},
      {"/clear", R"({"extra":)" + nested(8) + "}", 400},
      // Brackets inside strings, after an escaped quote too, are text, not nesting.
      {"/location", R"({"latitude":1,"longitude":2,"note":"\"[[[[[[[[[[{{{{{{{{{{"})", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 60));
    // The exchange is sent without a token, which shows that the depth limit also holds for
    // callers who have none.
    auto reply = c.path == "/auth/exchange" ? engine_->send("POST", c.path, {}, c.body)
                                            : engine_->post(c.path, c.body);
    ASSERT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 400) {
      EXPECT_EQ(reply.json()["error"]["code"], "invalid_coordinates");
    }
  }
  // Undoes the location that the accepted rows set on the shared engine, and shows that it still
  // answers after the deep bodies.
  EXPECT_EQ(engine_->post("/clear", std::nullopt).status, 200);
}

TEST_F(Api, UnknownPathsAndMethods) {
  EXPECT_EQ(engine_->send("GET", "/nope").status, 404);
  EXPECT_EQ(engine_->send("POST", "/nope").status, 401);  // the access check comes first
  // With the token sent by post() the request gets past the access check, and only then does the
  // router find no such path.
  EXPECT_EQ(engine_->post("/nope", "{}").status, 404);
  auto post_status = engine_->post("/status", "{}");
  EXPECT_EQ(post_status.status, 405);
  EXPECT_EQ(post_status.header("allow"), "GET");
  // Needs no token, because the access check lets this GET through and leaves the wrong method to
  // the router.
  auto get_location = engine_->send("GET", "/location");
  EXPECT_EQ(get_location.status, 405);
  EXPECT_EQ(get_location.header("allow"), "POST");
}

// The access decision's cases run in-process (access_test.cpp); these show that the engine asks
// it before anything else and answers its refusals as it says.
TEST_F(Api, AccessCheckAnswersBeforeTheRoutes) {
  const std::string valid = "Bearer " + engine_->token;
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The host row uses the engine's real port, so only the name is wrong. The last row is granted
  // in spite of its foreign origin, since GET /status is open to any origin.
  const std::vector<Case> cases = {
      {"POST", "/clear", {}, 401},
      {"POST", "/clear", {{"Origin", kAllowed}}, 401},
      {"POST", "/clear", {{"Origin", kForeign}, {"Authorization", valid}}, 403},
      {"GET", "/devices", {{"Origin", kForeign}}, 403},
      {"GET", "/status", {{"Host", "evil.example:" + std::to_string(engine_->port)}}, 403},
      {"HEAD", "/status", {}, 401},
      {"HEAD", "/status", {{"Authorization", valid}}, 200},
      {"GET", "/status", {{"Origin", kForeign}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + std::to_string(c.status));
    auto reply =
        engine_->send(c.method, c.path, c.headers,
                      c.method == "POST" ? std::optional<std::string>("{}") : std::nullopt);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 401 || c.status == 403) {
      // A reply to HEAD has no body to parse, so for it only the status and the headers are
      // checked.
      if (c.method != "HEAD") {
        Json j = reply.json();
        EXPECT_EQ(j["error"]["code"], c.status == 401 ? "unauthorized" : "forbidden_origin");
        EXPECT_EQ(keys(j).size(), 6u);
      }
      EXPECT_FALSE(reply.header("access-control-allow-origin"));  // the access check adds nothing
    }
  }
}

TEST_F(Api, PreflightsAreGrantedOnlyToAllowedOrigins) {
  // Both preflights start from these headers and differ only in the origin added to them, so the
  // origin alone explains the different answers.
  std::vector<std::pair<std::string, std::string>> ask = {
      {"Access-Control-Request-Method", "POST"},
      {"Access-Control-Request-Headers", "authorization,content-type"},
      {"Access-Control-Request-Private-Network", "true"}};
  auto granted_headers = ask;
  granted_headers.emplace_back("Origin", kAllowed);
  auto granted = engine_->send("OPTIONS", "/location", granted_headers);
  EXPECT_EQ(granted.status, 200);
  EXPECT_EQ(granted.header("access-control-allow-origin"), kAllowed);
  EXPECT_EQ(granted.header("access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(granted.header("access-control-allow-headers"),
            "Authorization, Content-Type, X-Pexora-Client");
  EXPECT_EQ(granted.header("access-control-max-age"), "600");
  EXPECT_EQ(granted.header("access-control-allow-private-network"), "true");
  // The token travels in the Authorization header, so browsers are not told that they may send
  // cookies or other credentials.
  EXPECT_FALSE(granted.header("access-control-allow-credentials"));

  auto refused_headers = ask;
  refused_headers.emplace_back("Origin", kForeign);
  auto refused = engine_->send("OPTIONS", "/location", refused_headers);
  // The access check passes OPTIONS on even from a foreign origin, so this refusal comes from the
  // cross-origin layer. Its exact status is left open.
  EXPECT_NE(refused.status, 200);
  EXPECT_FALSE(refused.header("access-control-allow-origin"));
  EXPECT_FALSE(refused.header("access-control-allow-private-network"));

  // Replies of the routes carry the grant for allowed origins only.
  EXPECT_EQ(
      engine_->send("GET", "/status", {{"Origin", kAllowed}}).header("access-control-allow-origin"),
      kAllowed);
  // The request itself is answered, but without this header a browser does not let the foreign
  // page read the reply.
  EXPECT_FALSE(engine_->send("GET", "/status", {{"Origin", kForeign}})
                   .header("access-control-allow-origin"));
}

TEST_F(Api, PairCodesAreSingleUse) {
  auto issued = engine_->post("/auth/pair-code", std::nullopt);
  ASSERT_EQ(issued.status, 200);
  Json j = issued.json();
  EXPECT_THAT(keys(j), ::testing::ElementsAre("code", "expiresIn"));
  EXPECT_EQ(j["expiresIn"], 120);
  const std::string code = j["code"];
  // Twelve characters lie within the 6 to 64 that the exchange accepts, so an issued code passes
  // the body check.
  EXPECT_THAT(code, ::testing::MatchesRegex("[A-Za-z0-9_-]{12}"));
  // Asking for a code needs the token, which send() does not add by itself; otherwise any local
  // caller could get a code and exchange it for the token.
  EXPECT_EQ(engine_->send("POST", "/auth/pair-code", {}, std::nullopt).status, 401);

  // No token is sent, because the code stands in for it: this is how a client gets the token in
  // the first place.
  auto first = engine_->send("POST", "/auth/exchange", {{"Origin", kAllowed}},
                             R"({"code": ")" + code + R"("})");
  ASSERT_EQ(first.status, 200);
  Json x = first.json();
  EXPECT_THAT(keys(x), ::testing::ElementsAre("companion", "version", "installId", "token"));
  EXPECT_EQ(x["token"], engine_->token);
  EXPECT_EQ(first.header("access-control-allow-origin"), kAllowed);
  // The first exchange used the code up, so it now gets the same 401 as a code that was never
  // issued.
  auto second = engine_->send("POST", "/auth/exchange", {}, R"({"code": ")" + code + R"("})");
  EXPECT_EQ(second.status, 401);
}

TEST_F(Api, SessionRouteNeedsAnAllowedOrigin) {
  // /status and /devices answer without an Origin header, but this route hands out the token, so a
  // request that names no origin is refused as well.
  EXPECT_EQ(engine_->send("GET", "/auth/session").status, 403);
  auto reply = engine_->send("GET", "/auth/session", {{"Origin", kAllowed}});
  ASSERT_EQ(reply.status, 200);
  Json j = reply.json();
  EXPECT_THAT(keys(j), ::testing::ElementsAre("companion", "version", "platform", "installId",
                                              "token", "port"));
  EXPECT_EQ(j["token"], engine_->token);
  EXPECT_EQ(j["port"], engine_->port);
}

// Each status read between the changes shows the change (the reply is not made again while
// nothing it is made of changed).
TEST_F(Api, LocationRoundTripThroughTheRoutes) {
  EXPECT_TRUE(engine_->send("GET", "/status").json()["simulated"].is_null());
  auto set = engine_->post("/location", R"({"latitude": 48.8584, "longitude": 2.2945})");
  ASSERT_EQ(set.status, 200) << set.body;
  Json j = set.json();
  // Compared exactly, so the coordinates must come through parsing and printing without rounding.
  EXPECT_EQ(j["simulated"]["latitude"], 48.8584);
  EXPECT_EQ(j["simulated"]["longitude"], 2.2945);
  // A separate read, because the reply to the change could be right while a stored status report
  // still showed the old state.
  EXPECT_EQ(engine_->send("GET", "/status").json()["simulated"]["latitude"], 48.8584);
  auto cleared = engine_->post("/clear", std::nullopt);
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_TRUE(cleared.json()["simulated"].is_null());
  EXPECT_TRUE(engine_->send("GET", "/status").json()["simulated"].is_null());
}

TEST_F(Api, AccessLogGoesToStandardOutputWithoutHeaders) {
  // Makes a request of its own, so the expected line does not depend on which tests ran before.
  ASSERT_EQ(engine_->post("/clear", std::nullopt).status, 200);
  const std::string out = engine_->process->stdout_text();
  EXPECT_THAT(out, ::testing::HasSubstr("\"POST /clear HTTP/1.1\" 200"));
  // post() has just sent the token in its Authorization header, so its absence shows that headers
  // stay out of the log.
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr(engine_->token)));
  const std::string log = read_file(engine_->dirs.logs() / "companion.log");
  EXPECT_THAT(
      log, ::testing::HasSubstr("INFO pexora.companion: Pexora Companion 0.1.2-beta listening on"));
  // Request lines go to standard output only; companion.log keeps the engine's own messages.
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("POST /clear")));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(engine_->token)));
}

TEST(ApiBusy, StatusAnswersFromTheCacheWhileAChangeHoldsTheLock) {
  // Has an engine of its own, because the slow phone would hold up the tests that share one.
  RunningEngine engine(Json{{"phones", {phone(kSerialA, "16.7", {{"latencyMs", 1500}})}}});
  std::thread change([&] {
    EXPECT_EQ(engine.post("/location", R"({"latitude": 1, "longitude": 2})").status, 200);
  });
  // The phone takes 1500 ms to answer, so after 400 ms the set should have begun and still hold
  // the lock. A much shorter sleep could send the read before the set.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Json during = engine.send("GET", "/status").json();
  // Sent while the set is still running, so it is turned away at once instead of waiting its turn.
  auto busy = engine.post("/clear", std::nullopt);
  // Waits for the set to finish, so that the last status read can expect "busy" to be null again.
  // A std::thread destroyed without a join would end the test program.
  change.join();
  EXPECT_EQ(during["busy"], "set");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.json()["error"]["code"], "busy");
  EXPECT_EQ(busy.json()["error"]["message"], "The companion is already talking to the iPhone.");
  EXPECT_TRUE(engine.send("GET", "/status").json()["busy"].is_null());
}

// The values that count as on are the decision's cases; this shows the engine reads the switch.
TEST(ApiDevSwitch, OpensTokenRoutesWhenOn) {
  // With no phones, what /clear answers is not the point, so the checks below say only which
  // statuses it must not have.
  RunningEngine engine(Json{{"phones", Json::array()}}, {{"PEXORA_COMPANION_DEV_OPEN", "1"}});
  auto reply = engine.send("POST", "/clear", {}, std::nullopt);
  EXPECT_NE(reply.status, 401);
  // 0 is no HTTP status; without this check, a request that got no proper reply would pass as "not
  // 401".
  EXPECT_NE(reply.status, 0);
  // A foreign origin stays refused with the switch on.
  EXPECT_EQ(engine
                .send("POST", "/clear",
                      {{"Origin", kForeign}, {"Authorization", "Bearer " + engine.token}})
                .status,
            403);
}

}  // namespace
}  // namespace pexora::testing
