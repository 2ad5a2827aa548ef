// The built engine with its real backend driving an iOS 17.5 phone over the developer tunnel,
// through the HTTP API. The fake multiplexer hands the phone's CoreDeviceProxy connections to a
// peer that runs the TLS and tunnel handshake and then moves the IPv6 packets into a TUN device
// in a network namespace: there the kernel's TCP/IPv6 answers our user-space stack, and stand-in
// service-discovery and developer-tools services listen.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "devtunnel/tests/fakes/fake_dtx.hpp"
#include "devtunnel/tests/fakes/fake_rsd.hpp"
#include "real/fake_usbmuxd.hpp"
#include "real/pair_identity.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/tun_network.hpp"
#include "tunnel_e2e/core_device_peer.hpp"

namespace pexora::test {
namespace {

using Json = nlohmann::ordered_json;
using devtunnel::testing::FakeDtxServer;
using devtunnel::testing::FakeRsdOptions;
using devtunnel::testing::FakeRsdServer;
using testing::EngineProcess;
using testing::HttpResponse;
using testing::UserDirs;
using namespace std::chrono_literals;

constexpr const char* kHostId = "6C1A2B3D-4E5F-4061-8273-94A5B6C7D8E9";
constexpr const char* kSerial = "00008110-000A1B2C3D4E5F60";
constexpr std::uint16_t kRsdPort = 58783;
constexpr std::uint16_t kDtxPort = 50411;
constexpr const char* kDtxService = "com.apple.instruments.dtservicehub";

// The personalized developer disk image in the engine's cache, so that no download is needed: a
// build manifest with one identity for the fake phone's board and chip, the image and its trust
// cache. The phone keeps a ticket from an earlier mount, so no signing request is needed either;
// the cache was compared with the repository today, so the engine does not look for a newer one.
void seed_personalized_image(const std::filesystem::path& cache_home) {
  auto folder = cache_home / "Pexora" / "DeveloperDiskImages" / "Personalized";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "BuildManifest.plist") << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>BuildIdentities</key><array><dict>
<key>ApBoardID</key><string>0x0C</string><key>ApChipID</key><string>0x8120</string>
<key>Manifest</key><dict>
<key>LoadableTrustCache</key><dict><key>Info</key><dict><key>Path</key>
<string>Image.dmg.trustcache</string></dict><key>Trusted</key><true/></dict>
<key>PersonalizedDMG</key><dict><key>Info</key><dict><key>Path</key><string>Image.dmg</string>
</dict><key>Trusted</key><true/></dict>
</dict></dict></array></dict></plist>)";
  std::ofstream(folder / "Image.dmg") << "developer disk image";
  std::ofstream(folder / "Image.dmg.trustcache") << std::string(46, '\x01');
  std::ofstream(folder.parent_path() / "Personalized.checked") << "\n";
}

// Waits (generously) until `done` holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// How much less kind than the default stand-in the phone is.
struct Quirks {
  // The image's services are listed only this long after the mount.
  std::chrono::milliseconds image_delay{0};
  // Discovery connections (numbered from 1) the phone resets, as iOS 26.6 resets a second root
  // channel.
  std::set<int> resets;
  // The phone sends its SETTINGS and peer info in one write, before the engine's Handshake.
  bool burst_opening = false;
};

// One fake phone world: the namespace with its services, the tunnel peer, the multiplexer, and
// an engine reaching them. Like real phones, it resets a discovery handshake that comes within
// 100 ms of the previous connection's close.
class World {
 public:
  explicit World(Quirks quirks = {}) {
    std::signal(SIGPIPE, SIG_IGN);
    phone_identity();
    // The phone's services: the developer tools (and the rest of what the disk image brings)
    // are listed only while the image is mounted; a discovery connection counts as coming
    // through the tunnel opened last; closing the listeners shuts the developer tools' one.
    FakeRsdOptions rsd_options;
    rsd_options.services = {{"com.apple.mobile.lockdown.remote.trusted", 50412}};
    rsd_options.image_services = {{kDtxService, kDtxPort},
                                  {"com.apple.dt.testmanagerd.remote", 50413},
                                  {"com.apple.internal.dt.remote.debugproxy", 50414}};
    rsd_options.image_mounted = [this, delay = quirks.image_delay] {
      try {
        FakePhone p = mux->phone(kSerial);
        return p.image_mounted && std::chrono::steady_clock::now() - p.mounted_at >= delay;
      } catch (const std::out_of_range&) {
        return false;
      }
    };
    rsd_options.resets_within = 100ms;
    rsd_options.resets = quirks.resets;
    rsd_options.burst_opening = quirks.burst_opening;
    rsd_options.tunnel = [this] { return peer->sessions(); };
    rsd_options.close_listeners = [this] { ::shutdown(dtx_listener, SHUT_RDWR); };
    rsd_options.os_version = "17.5";
    rsd = std::make_unique<FakeRsdServer>(net.listen_tcp(kRsdPort), rsd_options);
    int dtx_fd = net.listen_tcp(kDtxPort);
    dtx_listener = ::dup(dtx_fd);
    dtx = std::make_unique<FakeDtxServer>(dtx_fd);
    seed_personalized_image(dirs.root.path() / "cache");
    peer = std::make_unique<CoreDevicePeer>(CoreDevicePeerOptions{
        net.tun_fd(), net.client_address(), net.peer_address(), kRsdPort, net.mtu(), true});
    mux = std::make_unique<FakeUsbmuxd>(dirs.root.path() / "mux.sock");
    mux->add_service(
        "com.apple.internal.devicecompute.CoreDeviceProxy", true,
        [](const FakePhone& p) { return p.version >= std::string("17.4"); },
        [this](const std::string&, int fd) { peer->serve(fd); });
    port = testing::free_port();
    engine = std::make_unique<EngineProcess>(
        dirs, std::map<std::string, std::optional<std::string>>{
                  {"PEXORA_COMPANION_PORT", std::to_string(port)},
                  {"PEXORA_SIMULATED_DEVICES", std::nullopt},
                  {"USBMUXD_SOCKET_ADDRESS", mux->address()},
                  {"XDG_CACHE_HOME", (dirs.root.path() / "cache").string()}});
    if (!engine->wait_ready(port, 60s)) throw std::runtime_error(engine->stderr_text());
    token = nlohmann::json::parse(testing::read_file(dirs.auth_file()))["token"];
  }

  ~World() {
    engine.reset();
    mux.reset();
    peer.reset();
    dtx.reset();
    rsd.reset();
    ::close(dtx_listener);
  }

  // `lookup_lists_image` false: the image mounter's lookup misses a mounted image (as some
  // versions do), so the engine learns that it is mounted only over the tunnel.
  void plug(const std::string& version = "17.5", bool image_mounted = true,
            bool lookup_lists_image = true) {
    FakePhone p;
    p.serial = kSerial;
    p.version = version;
    p.product_type = "iPhone15,2";
    p.trusted_host_id = kHostId;
    p.image_mounted = image_mounted;
    p.lookup_lists_image = lookup_lists_image;
    p.stored_manifest = "IM4M kept from an earlier mount";
    mux->set_pair_record(kSerial, make_pair_record(kHostId, mux->buid()));
    mux->add(p);
  }

  // Whether each discovery connection so far listed the developer tools.
  std::vector<bool> listed_developer_tools() {
    std::vector<bool> out;
    for (const auto& names : rsd->listings()) {
      out.push_back(std::find(names.begin(), names.end(), kDtxService) != names.end());
    }
    return out;
  }

  // The reply's body; its status follows from its error, which the tests check.
  Json post(const std::string& path, const Json& body) {
    HttpResponse r = testing::http_post(port, path, body.dump(), token);
    return r.json();
  }
  Json status() { return testing::http_get(port, "/status").json(); }

  // Nothing of the tunnel is left open: no tunnel stream, no developer-tools connection, and
  // no discovery connection. Empty when so, otherwise what is still open.
  std::string left_open() {
    bool closed = eventually([&] {
      return peer->open_sessions() == 0 && dtx->open_connections() == 0 &&
             rsd->open_connections() == 0;
    });
    if (closed) return {};
    return "tunnel " + std::to_string(peer->open_sessions()) + ", developer tools " +
           std::to_string(dtx->open_connections()) + ", discovery " +
           std::to_string(rsd->open_connections());
  }

  testing::TunNetwork net;
  UserDirs dirs;
  std::unique_ptr<FakeRsdServer> rsd;
  std::unique_ptr<FakeDtxServer> dtx;
  std::unique_ptr<CoreDevicePeer> peer;
  std::unique_ptr<FakeUsbmuxd> mux;
  std::unique_ptr<EngineProcess> engine;
  int dtx_listener = -1;  // the developer tools' listening socket, shared with its server
  int port = 0;
  std::string token;
};

class TunnelEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::TunNetwork::available()) {
      GTEST_SKIP() << "needs root and /dev/net/tun for the test network namespace";
    }
    world_ = std::make_unique<World>();
  }
  void TearDown() override {
    if (world_) {
      EXPECT_TRUE(world_->engine->running()) << world_->engine->stderr_text();
    }
  }
  std::unique_ptr<World> world_;
};

TEST_F(TunnelEndToEnd, SetUpdateAndClearHoldTheDeveloperConnectionUntilCleared) {
  World& w = *world_;
  w.plug();
  Json set = w.post("/location", {{"latitude", 48.8584}, {"longitude", 2.2945}});
  ASSERT_EQ(set["error"], nullptr) << set.dump() << w.engine->stderr_text();
  EXPECT_EQ(set["simulated"], Json({{"latitude", 48.8584}, {"longitude", 2.2945}}));
  EXPECT_EQ(w.dtx->location(), std::make_pair(48.8584, 2.2945));
  EXPECT_EQ(w.peer->open_sessions(), 1) << "the tunnel stays open while the location is held";
  EXPECT_EQ(w.dtx->open_connections(), 1);

  Json moved = w.post("/location", {{"latitude", -33.8568}, {"longitude", 151.2153}});
  ASSERT_EQ(moved["error"], nullptr) << moved.dump();
  EXPECT_EQ(w.dtx->location(), std::make_pair(-33.8568, 151.2153));
  EXPECT_EQ(w.status()["simulated"], Json({{"latitude", -33.8568}, {"longitude", 151.2153}}));

  Json cleared = w.post("/clear", Json::object());
  ASSERT_EQ(cleared["error"], nullptr) << cleared.dump();
  EXPECT_EQ(cleared["simulated"], nullptr);
  EXPECT_EQ(w.dtx->location(), std::nullopt);
  auto events = w.dtx->events();
  ASSERT_FALSE(events.empty());
  EXPECT_NE(std::find(events.begin(), events.end(), "stop"), events.end());
  EXPECT_EQ(w.left_open(), "");
}

TEST_F(TunnelEndToEnd, DrivePointsTakeTheQuickPathAndResumeAfterTheTunnelDrops) {
  World& w = *world_;
  w.plug();
  const std::string token = "drive-e2e-0001";
  Json first =
      w.post("/drive/location",
             {{"latitude", 40.0}, {"longitude", -74.0}, {"token", token}, {"reopen", true}});
  ASSERT_EQ(first["error"], nullptr) << first.dump() << w.engine->stderr_text();
  for (int i = 1; i <= 5; ++i) {
    Json point = w.post("/drive/location",
                        {{"latitude", 40.0 + i * 0.001}, {"longitude", -74.0}, {"token", token}});
    ASSERT_EQ(point["error"], nullptr) << point.dump();
    EXPECT_EQ(point["device"], nullptr) << "a quick point answers without reading the phone";
  }
  EXPECT_EQ(w.dtx->location(), std::make_pair(40.005, -74.0));
  EXPECT_EQ(w.peer->sessions(), 1) << "quick points reuse the held tunnel";

  // The tunnel goes away mid-drive; the phone's services end their connections with it.
  w.peer->drop_all();
  w.dtx->drop_all();
  w.rsd->drop_all();
  ASSERT_TRUE(eventually([&] { return w.status()["simulated"] == nullptr; }));
  Json lost =
      w.post("/drive/location", {{"latitude", 40.006}, {"longitude", -74.0}, {"token", token}});
  EXPECT_EQ(lost["error"]["code"], "session_lost") << lost.dump();

  Json resumed =
      w.post("/drive/location",
             {{"latitude", 40.007}, {"longitude", -74.0}, {"token", token}, {"reopen", true}});
  ASSERT_EQ(resumed["error"], nullptr) << resumed.dump();
  EXPECT_EQ(w.dtx->location(), std::make_pair(40.007, -74.0));
  // A reopen right after the drop may be reset by the phone, and is then tried once more.
  EXPECT_EQ(w.peer->sessions(), 2 + w.rsd->resets());
  EXPECT_LE(w.rsd->resets(), 1);

  Json cleared = w.post("/drive/clear", {{"token", token}});
  EXPECT_EQ(cleared["error"], nullptr) << cleared.dump();
  EXPECT_EQ(w.dtx->location(), std::nullopt);
  EXPECT_EQ(w.left_open(), "");
}

TEST_F(TunnelEndToEnd, UnpluggingDropsTheHeldSimulationAndLeavesNothingOpen) {
  World& w = *world_;
  w.plug();
  Json set = w.post("/location", {{"latitude", 51.5007}, {"longitude", -0.1246}});
  ASSERT_EQ(set["error"], nullptr) << set.dump();
  w.mux->remove_all();
  w.dtx->drop_all();  // the phone's services go with it
  w.rsd->drop_all();
  Json after = w.status();
  EXPECT_EQ(after["error"]["code"], "no_device") << after.dump();
  EXPECT_EQ(after["simulated"], nullptr);
  EXPECT_EQ(w.left_open(), "");
}

TEST_F(TunnelEndToEnd, ShutdownClearsTheLocationBeforeClosing) {
  World& w = *world_;
  w.plug();
  Json set = w.post("/location", {{"latitude", 35.6586}, {"longitude", 139.7454}});
  ASSERT_EQ(set["error"], nullptr) << set.dump();
  w.engine->signal(SIGTERM);
  EXPECT_EQ(w.engine->wait_exit(60s), 0) << w.engine->stderr_text();
  std::vector<std::string> events = w.dtx->events();
  auto stop = std::find(events.begin(), events.end(), "stop");
  auto closed = std::find(events.begin(), events.end(), "closed");
  ASSERT_NE(stop, events.end()) << "the location is cleared at shutdown";
  EXPECT_LT(stop - events.begin(), closed - events.begin())
      << "cleared before the connection closed";
  EXPECT_EQ(w.dtx->location(), std::nullopt);
  EXPECT_EQ(w.left_open(), "");
  w.engine.reset();
  world_.reset();
}

// After a restart the phone has no image mounted and lists no developer tools. The first set (or
// drive point) mounts the image and sets the location in one call: the engine opens a fresh
// tunnel after the mount, whose service list, read after the mount, has the developer tools.
TEST_F(TunnelEndToEnd, TheFirstSetAfterARestartMountsTheImageAndSetsInOneCall) {
  const struct {
    const char* name;
    const char* set_route;
    Json set_body;
    const char* clear_route;
    Json clear_body;
  } cases[] = {
      {"location",
       "/location",
       {{"latitude", 48.8584}, {"longitude", 2.2945}},
       "/clear",
       Json::object()},
      {"drive",
       "/drive/location",
       {{"latitude", 48.8584},
        {"longitude", 2.2945},
        {"token", "drive-e2e-mount"},
        {"reopen", true}},
       "/drive/clear",
       {{"token", "drive-e2e-mount"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!world_) world_ = std::make_unique<World>();
    World& w = *world_;
    w.plug("17.5", false);
    Json set = w.post(c.set_route, c.set_body);
    ASSERT_EQ(set["error"], nullptr) << set.dump() << w.engine->stderr_text();
    EXPECT_EQ(w.dtx->location(), std::make_pair(48.8584, 2.2945));
    EXPECT_EQ(w.mux->phone(kSerial).mounted_type, "Personalized");
    EXPECT_EQ(w.listed_developer_tools(), (std::vector<bool>{false, true}))
        << "the developer tools come from the list read after the mount";
    EXPECT_EQ(w.peer->sessions(), 2) << "one fresh tunnel after the mount";
    EXPECT_EQ(w.rsd->resets(), 0) << "the fresh tunnel's discovery waits after the old one's close";
    EXPECT_EQ(w.rsd->replaced(), 0) << "never a second discovery connection on one tunnel";
    EXPECT_EQ(w.rsd->reattaches(), 0);
    EXPECT_EQ(w.rsd->handshake_problems(), std::vector<std::string>{});
    EXPECT_TRUE(eventually([&] {
      return w.peer->open_sessions() == 1 && w.rsd->open_connections() == 1;
    })) << "the tunnel of the mount is closed";

    Json next = c.set_body;
    next["latitude"] = 48.86;
    next["longitude"] = 2.3;
    next.erase("reopen");
    Json moved = w.post(c.set_route, next);
    ASSERT_EQ(moved["error"], nullptr) << moved.dump();
    EXPECT_EQ(w.dtx->location(), std::make_pair(48.86, 2.3));
    EXPECT_EQ(w.peer->sessions(), 2) << "the held tunnel carries the next point";

    Json cleared = w.post(c.clear_route, c.clear_body);
    EXPECT_EQ(cleared["error"], nullptr) << cleared.dump();
    EXPECT_EQ(w.dtx->location(), std::nullopt);
    EXPECT_EQ(w.left_open(), "");
    EXPECT_TRUE(w.engine->running()) << w.engine->stderr_text();
    world_.reset();
  }
}

// A real phone may list the image's services a little after the mount returns, may reset the
// fresh tunnel's discovery connection, and may send its whole opening in one burst; the first set
// still mounts and sets in one call, and every discovery the phone answered got our Handshake.
TEST_F(TunnelEndToEnd, TheFirstSetAfterAMountOutlastsASlowOrResettingPhone) {
  const struct {
    const char* name;
    Quirks quirks;
    int resets;  // discovery connections the phone reset
  } cases[] = {
      {"services listed 1.5 s after the mount", {1500ms, {}, false}, 0},
      {"the fresh tunnel's discovery reset", {0ms, {2}, false}, 1},
      {"the opening in one burst", {0ms, {}, true}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_ = std::make_unique<World>(c.quirks);
    World& w = *world_;
    w.plug("17.5", false);
    Json set = w.post("/location", {{"latitude", 48.8584}, {"longitude", 2.2945}});
    ASSERT_EQ(set["error"], nullptr) << set.dump() << w.engine->stderr_text();
    EXPECT_EQ(w.dtx->location(), std::make_pair(48.8584, 2.2945));
    auto listed = w.listed_developer_tools();
    ASSERT_GE(listed.size(), 2u);
    EXPECT_FALSE(listed.front());
    EXPECT_TRUE(listed.back()) << "the set used the list that has the developer tools";
    EXPECT_EQ(w.rsd->resets(), c.resets);
    EXPECT_EQ(w.rsd->client_uuids().size() + static_cast<std::size_t>(c.resets),
              static_cast<std::size_t>(w.rsd->connections()));
    EXPECT_EQ(w.rsd->replaced(), 0);
    EXPECT_EQ(w.rsd->handshake_problems(), std::vector<std::string>{});
    Json cleared = w.post("/clear", Json::object());
    EXPECT_EQ(cleared["error"], nullptr) << cleared.dump();
    EXPECT_EQ(w.left_open(), "");
    EXPECT_TRUE(w.engine->running()) << w.engine->stderr_text();
  }
}

// With the image already mounted the first list has the developer tools: no second discovery and
// no new tunnel, whether the lockdown lookup sees the image or only the mount over the tunnel
// finds it mounted.
TEST_F(TunnelEndToEnd, AnImageAlreadyMountedNeedsNoSecondDiscovery) {
  for (bool lookup_lists_image : {true, false}) {
    SCOPED_TRACE(lookup_lists_image ? "seen over lockdown" : "seen over the tunnel");
    if (!world_) world_ = std::make_unique<World>();
    World& w = *world_;
    w.plug("17.5", true, lookup_lists_image);
    Json set = w.post("/location", {{"latitude", 35.6586}, {"longitude", 139.7454}});
    ASSERT_EQ(set["error"], nullptr) << set.dump() << w.engine->stderr_text();
    EXPECT_EQ(w.dtx->location(), std::make_pair(35.6586, 139.7454));
    EXPECT_EQ(w.mux->phone(kSerial).mounted_type, "") << "nothing was mounted";
    EXPECT_EQ(w.listed_developer_tools(), std::vector<bool>{true});
    EXPECT_EQ(w.peer->sessions(), 1);
    EXPECT_EQ(w.rsd->connections(), 1);
    Json cleared = w.post("/clear", Json::object());
    EXPECT_EQ(cleared["error"], nullptr) << cleared.dump();
    EXPECT_EQ(w.left_open(), "");
    EXPECT_TRUE(w.engine->running()) << w.engine->stderr_text();
    world_.reset();
  }
}

TEST_F(TunnelEndToEnd, PhonesBeforeIos174GetTunnelFailedNamingTheVersionNeeded) {
  World& w = *world_;
  w.plug("17.2");
  Json set = w.post("/location", {{"latitude", 1.0}, {"longitude", 2.0}});
  EXPECT_EQ(set["error"]["code"], "tunnel_failed") << set.dump();
  std::string message = set["error"]["message"];
  EXPECT_NE(message.find("The developer tunnel to the iPhone could not be opened."),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("iOS 17.4 or later"), std::string::npos) << message;
  EXPECT_EQ(w.peer->sessions(), 0);
}

}  // namespace
}  // namespace pexora::test
