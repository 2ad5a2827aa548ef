/*
 * Drives a running engine over HTTP and compares its JSON replies, and the bytes that reach the
 * fake phone, with fixed values. start_suite fills the static port, multiplexer, engine and token
 * that the helpers and checks share, so it has to run before them. A check builds a FakePhone with
 * phone(), adds it to the multiplexer, then asks the engine through status() or post(). After a
 * test, TearDown requires that the engine is still running and that its connections to the
 * multiplexer have closed.
 */
#include "real/real_engine_suite.hpp"

#include "real/pair_identity.hpp"
#include "support/temp_dir.hpp"

namespace pexora::test {

using testing::HttpResponse;

void RealEngineSuite::start_suite(int port, std::unique_ptr<FakeUsbmuxd> mux,
                                  std::unique_ptr<testing::EngineProcess> engine,
                                  const std::filesystem::path& auth_file) {
  // Both pointers are released into the statics before the first assertion, so TearDownTestSuite
  // frees them even when the engine never gets ready and the function returns early.
  port_ = port;
  mux_ = mux.release();
  engine_ = engine.release();
  ASSERT_TRUE(engine_->wait_ready(port_, std::chrono::seconds(60))) << engine_->stderr_text();
  token_ = nlohmann::json::parse(testing::read_file(auth_file))["token"];
}

void RealEngineSuite::TearDownTestSuite() {
  // The engine goes before the multiplexer it talks to. Deleting null is harmless, so this also
  // works if start_suite never ran.
  delete engine_;
  engine_ = nullptr;
  delete mux_;
  mux_ = nullptr;
}

void RealEngineSuite::TearDown() {
  EXPECT_TRUE(engine_->running()) << engine_->stderr_text();
  EXPECT_TRUE(mux_->wait_idle()) << mux_->open_connections() << " connections left open";
}

FakePhone RealEngineSuite::phone(const std::string& serial, bool paired,
                                 const std::string& version) {
  FakePhone p;
  p.serial = serial;
  p.version = version;
  // The phone's trusted host and the saved record must name the same host id to count as paired.
  // The phone is not attached here: callers set further fields first and then add it.
  if (paired) {
    p.trusted_host_id = kHostId;
    mux_->set_pair_record(serial, make_pair_record(kHostId, mux_->buid()));
  }
  return p;
}

RealEngineSuite::Json RealEngineSuite::status() {
  HttpResponse r = testing::http_get(port_, "/status");
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json();
}

HttpResponse RealEngineSuite::post(const std::string& path, std::optional<std::string> body) {
  return testing::http_post(port_, path, body, token_);
}

void RealEngineSuite::check_paired_ready_status() {
  FakePhone p = phone("f1e2d3c4b5a69788796a5b4c3d2e1f0011220001", true);
  p.image_mounted = true;
  mux_->add(p);
  Json r = status();
  EXPECT_EQ(r["error"], nullptr) << r.dump();
  EXPECT_EQ(r["deviceCount"], 1);
  const Json& d = r["device"];
  EXPECT_EQ(d["udid"], p.serial);
  EXPECT_EQ(d["name"], "Test iPhone");
  EXPECT_EQ(d["productVersion"], "16.4");
  EXPECT_EQ(d["productType"], "iPhone14,2");
  EXPECT_EQ(d["connectionType"], "USB");
  EXPECT_EQ(d["paired"], true);
  EXPECT_EQ(d["developerMode"], true);
  EXPECT_EQ(d["developerImageMounted"], true);
  EXPECT_EQ(d["ready"], true);
}

void RealEngineSuite::check_pairing_outcomes() {
  struct Case {
    PairAnswer answer;
    int status;
    const char* code;  // nullptr: success
  } cases[] = {
      {PairAnswer::accept, 200, nullptr},
      {PairAnswer::deny, 409, "trust_denied"},
      {PairAnswer::locked, 409, "password_required"},
  };
  int n = 0;
  for (const Case& c : cases) {
    mux_->remove_all();
    // Serials end in 10, 11 and 12, which keeps them at 40 characters and stops the record saved
    // by the accepted case from serving a later one.
    FakePhone p = phone("f1e2d3c4b5a69788796a5b4c3d2e1f00112200" + std::to_string(10 + n++), false);
    p.image_mounted = true;
    p.pair_answer = c.answer;
    mux_->add(p);
    HttpResponse r = post("/pair", std::nullopt);
    EXPECT_EQ(r.status, c.status) << r.body;
    Json j = r.json();
    if (c.code) {
      EXPECT_EQ(j["error"]["code"], c.code) << r.body;
      EXPECT_EQ(j["device"]["paired"], false);
      EXPECT_FALSE(mux_->pair_record(p.serial));
    } else {
      EXPECT_EQ(j["error"], nullptr) << r.body;
      EXPECT_EQ(j["device"]["paired"], true);
      EXPECT_EQ(j["device"]["ready"], true);
      EXPECT_TRUE(mux_->pair_record(p.serial));
      EXPECT_EQ(status()["device"]["paired"], true) << "the saved record serves later reads";
    }
  }
}

void RealEngineSuite::check_set_and_clear_byte_for_byte() {
  FakePhone p = phone("f1e2d3c4b5a69788796a5b4c3d2e1f0011220004", true);
  p.image_mounted = true;
  mux_->add(p);
  HttpResponse set = post("/location", R"({"latitude": 48.8584, "longitude": -2.2945})");
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.json()["simulated"]["latitude"], 48.8584) << set.body;
  HttpResponse clear = post("/clear", std::nullopt);
  EXPECT_EQ(clear.status, 200) << clear.body;
  EXPECT_EQ(clear.json()["simulated"], nullptr) << clear.body;

  ASSERT_TRUE(mux_->wait_idle());
  auto commands = mux_->phone(p.serial).location_commands;
  ASSERT_EQ(commands.size(), 2u);
  // The set frame is a zero word, then each coordinate as a length and its text: 4 + 4 + 7 + 4 + 7
  // = 26 bytes. The explicit size is needed because the literal holds NULs.
  EXPECT_EQ(commands[0], std::string("\0\0\0\0\0\0\0\x07"
                                     "48.8584"
                                     "\0\0\0\x07"
                                     "-2.2945",
                                     26));
  EXPECT_EQ(commands[1], std::string("\0\0\0\1", 4));
}

}  // namespace pexora::test
