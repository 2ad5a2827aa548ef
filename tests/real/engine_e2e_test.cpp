// The built engine with its real backend against the fake multiplexer and phone, through the
// HTTP API: status of a paired and an unpaired phone, pairing outcomes, set and clear on iOS 16,
// Developer Mode off, and a phone that hangs up mid-call.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "pexora/wording.hpp"
#include "real/fake_usbmuxd.hpp"
#include "real/pair_identity.hpp"
#include "real/real_engine_suite.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"

namespace pexora::test {
namespace {

using testing::EngineProcess;
using testing::HttpResponse;
using testing::UserDirs;

// One engine process and one fake multiplexer serve all the cases of this fixture, so what a case
// does to the engine can last into the next. Cases here give their phones serials of their own,
// and the one that needs a fresh process starts its own engine instead of using the shared one.
class RealEngineTest : public RealEngineSuite {
 protected:
  static void SetUpTestSuite() {
    // The fake multiplexer writes to its sockets from threads of this process. A write to a
    // connection the engine has closed would raise SIGPIPE and end the whole test run; ignored,
    // the write just fails with an error.
    std::signal(SIGPIPE, SIG_IGN);
    phone_identity();
    // The multiplexer's socket and the engine's cache directory both lie under this root, so it is
    // created first and has to outlive them.
    dirs_ = new UserDirs;
    auto mux = std::make_unique<FakeUsbmuxd>(dirs_->root.path() / "mux.sock");
    const int port = testing::free_port();
    auto engine = std::make_unique<EngineProcess>(
        *dirs_, std::map<std::string, std::optional<std::string>>{
                    {"PEXORA_COMPANION_PORT", std::to_string(port)},
                    {"PEXORA_SIMULATED_DEVICES", std::nullopt},
                    {"USBMUXD_SOCKET_ADDRESS", mux->address()},
                    {"XDG_CACHE_HOME", (dirs_->root.path() / "cache").string()}});
    start_suite(port, std::move(mux), std::move(engine), dirs_->auth_file());
  }

  static void TearDownTestSuite() {
    // The base teardown runs first because the socket and cache of the running suite are in the
    // directories that `dirs_` holds; deleting those first would pull them away from under it.
    RealEngineSuite::TearDownTestSuite();
    delete dirs_;
  }

  static inline UserDirs* dirs_ = nullptr;
};

// Which of `names` the process maps (its /proc/<pid>/maps, by file name).
std::vector<std::string> mapped(int pid, const std::vector<std::string>& names) {
  const std::string maps = testing::read_file("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> out;
  for (const auto& name : names) {
    // The leading slash ties the match to the start of a file name, so a name is not found in the
    // middle of another. Hits keep the order of `names`, which lets the caller compare the result
    // with its own list.
    if (maps.find("/" + name) != std::string::npos) out.push_back(name);
  }
  return out;
}

// An engine waiting without a phone does not load what talks to one (TLS, libimobiledevice,
// the tunnel's HTTP/2); the first phone it reads loads it, and it then talks to the phone.
TEST_F(RealEngineTest, ThePhoneStackIsLoadedOnlyOnceAPhoneIsTalkedTo) {
  // This case needs a process that has not met a phone yet. The shared engine may already have
  // read one in an earlier case, and would then have the libraries mapped.
  UserDirs dirs;
  FakeUsbmuxd mux(dirs.root.path() / "mux.sock");
  const int port = testing::free_port();
  EngineProcess engine(dirs, {{"PEXORA_COMPANION_PORT", std::to_string(port)},
                              {"PEXORA_SIMULATED_DEVICES", std::nullopt},
                              {"USBMUXD_SOCKET_ADDRESS", mux.address()}});
  ASSERT_TRUE(engine.wait_ready(port, std::chrono::seconds(60))) << engine.stderr_text();
  const std::vector<std::string> stack = {"pexora-engine-phone.so", "libssl.so.3", "libcrypto.so.3",
                                          "libimobiledevice-1.0.so.6", "libnghttp2.so.14"};
  // A status request comes before the check, so the empty list shows that even answering
  // "no_device" loads nothing, not merely that starting up does not.
  EXPECT_EQ(testing::http_get(port, "/status").json()["error"]["code"], "no_device");
  EXPECT_EQ(mapped(engine.pid(), stack), std::vector<std::string>());

  const std::string serial = "f1e2d3c4b5a69788796a5b4c3d2e1f0011220010";
  FakePhone p;
  p.serial = serial;
  p.version = "16.4";
  p.trusted_host_id = kHostId;
  mux.set_pair_record(serial, make_pair_record(kHostId, mux.buid()));
  mux.add(p);
  Json r = testing::http_get(port, "/status").json();
  EXPECT_EQ(r["device"]["name"], "Test iPhone") << r.dump();
  EXPECT_EQ(r["device"]["paired"], true) << r.dump();
  // Equality with the full list means that every library is mapped now, where none was before the
  // phone was added.
  EXPECT_EQ(mapped(engine.pid(), stack), stack);
  EXPECT_TRUE(mux.wait_idle());
}

TEST_F(RealEngineTest, StatusOfAPairedReadyPhone) {
  check_paired_ready_status();
}

TEST_F(RealEngineTest, StatusOfAnUnpairedPhoneAndOfNoPhone) {
  Json none = status();
  EXPECT_EQ(none["error"]["code"], "no_device") << none.dump();

  FakePhone wifi = phone("f1e2d3c4b5a69788796a5b4c3d2e1f0011220009", true);
  // With `usb` false the multiplexer still lists the phone, but with the connection type
  // "Network", and it refuses a Connect to it.
  wifi.usb = false;
  mux_->add(wifi);
  EXPECT_EQ(status()["error"]["code"], "no_device") << "a phone on the network is not attached";

  mux_->add(phone("f1e2d3c4b5a69788796a5b4c3d2e1f0011220002", false));
  Json r = status();
  EXPECT_EQ(r["error"]["code"], "not_paired") << r.dump();
  EXPECT_EQ(r["error"]["message"], "Unlock the iPhone and tap Trust on this computer.");
  EXPECT_EQ(r["device"]["name"], "Test iPhone");
  EXPECT_EQ(r["device"]["paired"], false);
  // The fake refuses DeveloperModeStatus outside a session, and a session needs a trusted host, so
  // for an unpaired phone the mode is unknown: null, not false.
  EXPECT_EQ(r["device"]["developerMode"], nullptr);
  EXPECT_EQ(r["device"]["ready"], false);
}

TEST_F(RealEngineTest, DeveloperModeOff) {
  FakePhone p = phone("f1e2d3c4b5a69788796a5b4c3d2e1f0011220003", true);
  p.developer_mode = false;
  mux_->add(p);
  Json r = status();
  EXPECT_EQ(r["error"]["code"], "developer_mode_off") << r.dump();
  EXPECT_EQ(r["device"]["developerMode"], false);
  EXPECT_EQ(r["device"]["developerImageMounted"], nullptr);
}

TEST_F(RealEngineTest, PairingOutcomes) {
  check_pairing_outcomes();
}

// The trust dialog left unanswered: the engine waits its full pairing timeout (45 s) and
// meanwhile answers status at once, marked busy.
TEST_F(RealEngineTest, PairingLeftPendingTimesOutWhileStatusStaysAnswered) {
  FakePhone p = phone("f1e2d3c4b5a69788796a5b4c3d2e1f0011220020", false);
  p.pair_answer = PairAnswer::pending;
  mux_->add(p);
  // Written by the pairing thread and read here only after `join`, so it needs no lock.
  std::optional<HttpResponse> paired;
  std::thread pairing([&] {
    testing::HttpRequest r;
    r.method = "POST";
    r.path = "/pair";
    r.headers = {{"Authorization", "Bearer " + token_}};
    paired = testing::http(port_, r, std::chrono::seconds(120));
  });
  // A second Pair request shows that the engine got the first "pending" answer and is asking
  // again, so the pairing is surely under way when the status is read.
  while (mux_->phone(p.serial).pair_requests < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status()["busy"], "pair");
  pairing.join();
  ASSERT_TRUE(paired.has_value());
  EXPECT_EQ(paired->status, 409) << paired->body;
  EXPECT_EQ(paired->json()["error"]["code"], "pairing_pending") << paired->body;
  // The fake keeps a record only when one is saved, so this shows that a pairing without an answer
  // leaves nothing behind.
  EXPECT_FALSE(mux_->pair_record(p.serial));
}

TEST_F(RealEngineTest, SetAndClearOnIos16ReachThePhoneByteForByte) {
  check_set_and_clear_byte_for_byte();
}

TEST_F(RealEngineTest, ImageMissingWithoutNetworkIsTold) {
  mux_->add(phone("f1e2d3c4b5a69788796a5b4c3d2e1f0011220005", true, "16.1"));
  HttpResponse set = post("/location", R"({"latitude": 1.5, "longitude": 2.5})");
  EXPECT_EQ(set.status, 409) << set.body;
  EXPECT_EQ(set.json()["error"]["code"], "developer_image") << set.body;
}

TEST_F(RealEngineTest, PhoneThatHangsUpMidCallIsClassifiedAndTheEngineGoesOn) {
  FakePhone p = phone("f1e2d3c4b5a69788796a5b4c3d2e1f0011220006", true);
  p.image_mounted = true;
  // The fake reads the StartSession request, then shuts down all the phone's connections without
  // replying, so the engine sees the stream end in the middle of a call.
  p.drop_on = "StartSession";
  mux_->add(p);
  Json r = status();
  EXPECT_EQ(r["error"]["code"], "device_error") << r.dump();
  // `rfind(text, 0)` can match only at position 0, so this tests that the message begins with the
  // wording and leaves the rest of it open.
  EXPECT_EQ(r["error"]["message"].get<std::string>().rfind(
                wording::usb_unreachable(wording::kHostIsMacos), 0),
            0u)
      << r.dump();

  // The phone stays attached and only stops dropping. The next status must then succeed, which
  // shows that the engine kept no broken connection or error from the failed call.
  mux_->update(p.serial, [](FakePhone& f) { f.drop_on.clear(); });
  EXPECT_EQ(status()["device"]["ready"], true);
}

}  // namespace
}  // namespace pexora::test
