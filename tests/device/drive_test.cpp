// Drive mode: a token-owned claim moved point by point, on virtual phones.
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <thread>

#include "device_fixture.hpp"
#include "pexora/wording.hpp"

namespace pexora::device::testing {
namespace {

using spdlog::level::info;

const std::string kTokenA = "drive-token-a";
const std::string kTokenB = "drive-token-b";

class DriveTest : public DeviceTest {
 protected:
  Json point(double lat, double lon, const std::string& token, bool reopen = false) {
    return run(device->drive_location(lat, lon, token, reopen));
  }
  Json error(const char* code, const char* message) { return empty(error_object(code, message)); }
};

TEST_F(DriveTest, LifeCycleOnIos17) {
  sim->add_phone(phone("p"));
  EXPECT_EQ(
      point(1, 2, kTokenA),
      error("session_lost", "The drive's connection to the iPhone ended. Resume to reconnect."));
  EXPECT_EQ(device->drive_state(), nullptr);

  auto r = point(1, 2, kTokenA, true);
  EXPECT_EQ(r["error"], nullptr);
  EXPECT_EQ(r["simulated"], coords(1, 2));
  EXPECT_EQ(
      device->drive_state().dump(),
      R"({"token":"drive-token-a","latitude":1.0,"longitude":2.0,"updatedAt":1700000000000})");

  // Quick updates: no lockdown connection, no status read.
  const auto lockdowns = sim->counts("p").lockdowns_opened;
  now += 2.5;
  r = point(3, 4, kTokenA);
  Json quick = empty();
  quick["deviceCount"] = 1;
  quick["simulated"] = coords(3, 4);
  EXPECT_EQ(r, quick);
  EXPECT_EQ(sim->location("p"), std::make_pair(3.0, 4.0));
  EXPECT_EQ(sim->counts("p").lockdowns_opened, lockdowns);
  EXPECT_EQ(device->drive_state()["updatedAt"], 1700000002500);

  EXPECT_EQ(point(5, 6, kTokenB, true),
            error("drive_conflict", "Another drive simulation is already controlling the iPhone."));
  const auto active =
      error("drive_active", "A drive simulation is controlling the iPhone. Stop the drive first.");
  EXPECT_EQ(set(5, 6), active);
  EXPECT_EQ(clear(), active);

  // The connection dies: the next point says so, a reopening point resumes the same claim.
  sim->end_developer_connection("p");
  EXPECT_EQ(point(5, 6, kTokenA),
            error("session_lost",
                  "The simulated location stopped because the developer connection closed."));
  EXPECT_EQ(device->drive_state()["token"], kTokenA);
  EXPECT_EQ(point(5, 6, kTokenA, true)["simulated"], coords(5, 6));
  EXPECT_EQ(sim->counts("p").tunnels_opened, 2);

  // Release: other token refused unless forced; the phone stays where the drive left it.
  const auto conflict =
      error("drive_conflict", "Another drive simulation is controlling the iPhone.");
  EXPECT_EQ(run(device->drive_release(kTokenB)), conflict);
  EXPECT_EQ(run(device->drive_clear(kTokenB)), conflict);
  r = run(device->drive_release(kTokenB, true));
  EXPECT_EQ(r["error"], nullptr);
  EXPECT_EQ(r["simulated"], coords(5, 6));
  EXPECT_EQ(device->drive_state(), nullptr);
  EXPECT_EQ(point(7, 8, kTokenB, true),
            error("static_active",
                  "A fixed simulated location is active. Clear it before starting a drive."));

  // Clear with no drive clears the phone; then a drive can start again and end by clear.
  EXPECT_EQ(run(device->drive_clear(kTokenB))["error"], nullptr);
  EXPECT_EQ(sim->location("p"), std::nullopt);
  EXPECT_EQ(point(7, 8, kTokenB, true)["error"], nullptr);
  EXPECT_EQ(run(device->drive_clear(kTokenA, true))["simulated"], nullptr);
  EXPECT_EQ(device->drive_state(), nullptr);
  EXPECT_EQ(open_objects("p"), 0);
}

TEST_F(DriveTest, EveryPointOfAnIos16DriveIsASet) {
  sim->add_phone(phone("p", "16.4"));
  ASSERT_EQ(point(1, 2, kTokenA, true)["error"], nullptr);
  const auto lockdowns = sim->counts("p").lockdowns_opened;
  const auto r = point(3, 4, kTokenA);
  EXPECT_EQ(r["error"], nullptr);
  EXPECT_EQ(r["device"]["udid"], "p");
  EXPECT_GT(sim->counts("p").lockdowns_opened, lockdowns);
  EXPECT_EQ(sim->location("p"), std::make_pair(3.0, 4.0));
}

TEST_F(DriveTest, ClaimExpiresOnlyWithoutALiveHeldSimulation) {
  sim->add_phone(phone("old", "16.4"));
  ASSERT_EQ(point(1, 2, kTokenA, true)["error"], nullptr);
  now += 900;
  EXPECT_NE(device->drive_state(), nullptr);
  now += 1.4;
  EXPECT_EQ(device->drive_state(), nullptr);
  EXPECT_TRUE(logged(info, "Releasing an abandoned drive that has been idle for 901 seconds."));

  EXPECT_EQ(clear()["error"], nullptr);
  sim->remove_phone("old");
  sim->add_phone(phone("new", "17.4"));
  ASSERT_EQ(point(1, 2, kTokenA, true)["error"], nullptr);
  now += 100000;
  EXPECT_EQ(device->drive_state()["token"], kTokenA);
  sim->end_developer_connection("new");
  EXPECT_EQ(device->drive_state(), nullptr);
}

TEST_F(DriveTest, ClaimIsVisibleWhileTheFirstPointIsSet) {
  sim->add_phone(phone("p", "17.4", {{"latencyMs", 200}}));
  Json during, first;
  auto drive = [&]() -> boost::asio::awaitable<void> {
    first = co_await device->drive_location(1, 2, kTokenA, true);
  };
  auto watch = [&]() -> boost::asio::awaitable<void> {
    co_await until([&] { return device->work_locked(); });
    during = device->drive_state();
  };
  spawn(drive());
  spawn(watch());
  run_all();
  EXPECT_EQ(during.dump(), R"({"token":"drive-token-a","latitude":null,"longitude":null,)"
                           R"("updatedAt":1700000000000})");
  EXPECT_EQ(first["error"], nullptr);
}

TEST_F(DriveTest, QuickUpdateDoesNotWaitForTheWorkLock) {
  sim->add_phone(phone("p"));
  ASSERT_EQ(point(1, 2, kTokenA, true)["error"], nullptr);
  sim->update_phone("p", {{"latencyMs", 300}});
  std::vector<std::string> order;
  auto slow = [&]() -> boost::asio::awaitable<void> {
    co_await device->read_status();
    order.push_back("status");
  };
  auto quick = [&]() -> boost::asio::awaitable<void> {
    co_await until([&] { return device->work_locked(); });
    const auto r = co_await device->drive_location(3, 4, kTokenA);
    EXPECT_EQ(r["error"], nullptr);
    order.push_back("point");
  };
  spawn(slow());
  spawn(quick());
  run_all();
  EXPECT_EQ(order, (std::vector<std::string>{"point", "status"}));
}

TEST_F(DriveTest, TwoDrivesRacingForTheClaim) {
  sim->add_phone(phone("p"));
  Json a, b;
  auto first = [&]() -> boost::asio::awaitable<void> {
    a = co_await device->drive_location(1, 2, kTokenA, true);
  };
  auto second = [&]() -> boost::asio::awaitable<void> {
    b = co_await device->drive_location(3, 4, kTokenB, true);
  };
  spawn(first());
  spawn(second());
  run_all();
  EXPECT_EQ(a["error"], nullptr);
  EXPECT_EQ(b["error"]["code"], "drive_conflict");
  EXPECT_EQ(device->drive_state()["token"], kTokenA);
  EXPECT_EQ(sim->location("p"), std::make_pair(1.0, 2.0));
}

TEST_F(DriveTest, Failures) {
  sim->add_phone(phone("p", "17.4", {{"faults", {{"tunnel_open", "tunnel_unavailable"}}}}));
  // A failed first point ends the claim.
  auto r = point(1, 2, kTokenA, true);
  EXPECT_EQ(r["error"]["code"], "tunnel_failed");
  EXPECT_EQ(device->drive_state(), nullptr);

  // Invalid coordinates leave everything as it was.
  EXPECT_EQ(point(91, 0, kTokenA, true)["error"]["code"], "invalid_coordinates");
  EXPECT_EQ(device->drive_state(), nullptr);

  // A failed quick update closes the held simulation and keeps the claim.
  sim->clear_fault("p", "tunnel_open");
  ASSERT_EQ(point(1, 2, kTokenA, true)["error"], nullptr);
  sim->set_fault("p", "channel_set", Condition::layer, "channel reset");
  r = point(3, 4, kTokenA);
  Json failed = error("device_error", "channel reset");
  failed["deviceCount"] = 1;
  EXPECT_EQ(r, failed);
  EXPECT_EQ(open_objects("p"), 0);
  EXPECT_EQ(device->drive_state()["latitude"], 1.0);
  EXPECT_EQ(point(3, 4, kTokenA)["error"]["code"], "session_lost");
  EXPECT_TRUE(logged(spdlog::level::err, "Drive location update failed"));
}

// A quick point lists the phones and sets the held channel in one go: the set happens only
// when the selection picks the held phone.
TEST_F(DriveTest, QuickPointFollowsTheSelection) {
  sim->add_phone(phone("0000-ABC"));
  sim->add_phone(phone("other"));
  const auto at = [&](double lat, double lon, Udid udid) {
    return run(device->drive_location(lat, lon, kTokenA, false, std::move(udid)));
  };
  ASSERT_EQ(run(device->drive_location(1, 2, kTokenA, true, "0000-ABC"))["error"], nullptr);

  struct Case {
    Udid udid;
    long count;
  };
  for (const auto& c : {Case{"0000abc", 1}, Case{std::nullopt, 2}}) {
    auto r = at(3, c.count, c.udid);
    EXPECT_EQ(r["error"], nullptr);
    EXPECT_EQ(r["device"], nullptr);
    EXPECT_EQ(r["deviceCount"], c.count);
    EXPECT_EQ(sim->location("0000-ABC"), std::make_pair(3.0, double(c.count)));
  }

  // Another phone selected: its own path (nothing held there), the held phone untouched.
  EXPECT_EQ(at(5, 6, "other")["error"]["code"], "session_lost");
  EXPECT_EQ(sim->location("0000-ABC"), std::make_pair(3.0, 2.0));

  // A failed listing answers as the selection does and leaves the held simulation alone.
  sim->set_fault("", "list", Condition::os_io, "usbmuxd gone");
  EXPECT_EQ(at(7, 8, std::nullopt)["error"]["message"],
            wording::usb_unreachable(wording::kHostIsMacos) + " (usbmuxd gone)");
  EXPECT_TRUE(logged(spdlog::level::err, "USB device list failed"));
  sim->clear_fault("", "list");
  EXPECT_EQ(sim->location("0000-ABC"), std::make_pair(3.0, 2.0));
  EXPECT_EQ(at(7, 8, std::nullopt)["simulated"], coords(7, 8));
  EXPECT_EQ(sim->location("0000-ABC"), std::make_pair(7.0, 8.0));
  EXPECT_EQ(device->drive_state()["latitude"], 7.0);
}

// The listing the points choose from follows the phone being pulled out and plugged back in,
// whether or not anything asked in between.
TEST_F(DriveTest, APhoneUnpluggedAndPluggedBackInIsSeenByTheNextPoint) {
  sim->add_phone(phone("p"));
  ASSERT_EQ(point(1, 2, kTokenA, true)["error"], nullptr);

  sim->remove_phone("p");
  EXPECT_EQ(point(3, 4, kTokenA)["error"]["code"], "no_device");
  sim->add_phone({{"serial", "p"}});
  EXPECT_EQ(point(3, 4, kTokenA)["error"]["code"], "session_lost");
  ASSERT_EQ(point(3, 4, kTokenA, true)["simulated"], coords(3, 4));
  EXPECT_EQ(sim->location("p"), std::make_pair(3.0, 4.0));

  // Out and in again between two points: the connection held before died with the unplugging.
  sim->remove_phone("p");
  sim->add_phone({{"serial", "p"}});
  EXPECT_EQ(point(5, 6, kTokenA)["error"]["code"], "session_lost");
  EXPECT_EQ(sim->location("p"), std::nullopt);
  ASSERT_EQ(point(5, 6, kTokenA, true)["simulated"], coords(5, 6));
  EXPECT_EQ(sim->location("p"), std::make_pair(5.0, 6.0));
}

// While the listing is known, a point on a held channel that sets without blocking needs no
// worker: it is answered while every worker is busy. Once a listing failure has come and gone,
// the listing is known again.
TEST_F(DriveTest, AQuickPointNeedsNoWorker) {
  sim->add_phone(phone("p"));
  ASSERT_EQ(point(1, 2, kTokenA, true)["error"], nullptr);
  sim->set_fault("", "list", Condition::os_io, "usbmuxd gone");
  EXPECT_EQ(point(3, 4, kTokenA)["error"]["code"], "device_error");
  sim->clear_fault("", "list");

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> busy = 0;
  for (int i = 0; i < 2; ++i) {
    boost::asio::co_spawn(io, pool.run([released, &busy] {
      ++busy;
      released.wait();
    }),
                          boost::asio::detached);
  }
  while (busy < 2) {
    io.restart();
    io.poll();
    std::this_thread::yield();
  }
  for (double lat : {5.0, 6.0}) {
    auto quick = spawn(device->drive_location(lat, 7, kTokenA));
    auto answered = spawn(until(
        [&] { return quick.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    io.restart();
    while (answered.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    EXPECT_TRUE(answered.get());
    if (quick.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
    EXPECT_EQ(quick.get()["simulated"], coords(lat, 7));
    EXPECT_EQ(sim->location("p"), std::make_pair(lat, 7.0));
  }
  release.set_value();
  run_all();
}

TEST_F(DriveTest, ReleaseAtShutdownEndsTheClaim) {
  sim->add_phone(phone("p"));
  ASSERT_EQ(point(1, 2, kTokenA, true)["error"], nullptr);
  run(device->release_simulations());
  EXPECT_EQ(device->drive_state(), nullptr);
  EXPECT_EQ(sim->location("p"), std::nullopt);
}

// Virtual phones whose developer connections may refuse to close, as a real one does when its
// closing times out: the connection then stays up. The next set on a channel may fail once.
class StubbornServices : public Services {
 public:
  explicit StubbornServices(std::shared_ptr<SimulatedServices> sim) : sim_(std::move(sim)) {}

  std::vector<DeviceEntry> list_devices() override { return sim_->list_devices(); }
  std::unique_ptr<Lockdown> connect(const std::string& serial, bool autopair,
                                    std::optional<double> timeout) override {
    return sim_->connect(serial, autopair, timeout);
  }
  std::unique_ptr<Tunnel> tunnel(const std::string& serial) override {
    return std::make_unique<StubbornTunnel>(sim_->tunnel(serial), *this);
  }

  std::atomic<bool> refuse_close = false;
  std::atomic<bool> fail_next_set = false;

 private:
  void maybe_refuse_close() {
    if (refuse_close) throw ServiceError(Condition::os_io, "Closing took too long.");
  }

  class StubbornChannel : public LocationChannel {
   public:
    StubbornChannel(std::unique_ptr<LocationChannel> inner, StubbornServices& s)
        : inner_(std::move(inner)), s_(s) {}
    void connect() override { inner_->connect(); }
    void set(double latitude, double longitude) override {
      if (s_.fail_next_set.exchange(false)) throw ServiceError(Condition::layer, "Channel reset");
      inner_->set(latitude, longitude);
    }
    void clear() override { inner_->clear(); }
    void close() override {
      s_.maybe_refuse_close();
      inner_->close();
    }

   private:
    std::unique_ptr<LocationChannel> inner_;
    StubbornServices& s_;
  };

  class StubbornDvt : public DeveloperTools {
   public:
    StubbornDvt(std::unique_ptr<DeveloperTools> inner, StubbornServices& s)
        : inner_(std::move(inner)), s_(s) {}
    void connect() override { inner_->connect(); }
    std::unique_ptr<LocationChannel> location_channel() override {
      return std::make_unique<StubbornChannel>(inner_->location_channel(), s_);
    }
    bool closed() const override { return inner_->closed(); }
    bool reader_running() const override { return inner_->reader_running(); }
    void close() override {
      s_.maybe_refuse_close();
      inner_->close();
    }

   private:
    std::unique_ptr<DeveloperTools> inner_;
    StubbornServices& s_;
  };

  class StubbornTunnel : public Tunnel {
   public:
    StubbornTunnel(std::unique_ptr<Tunnel> inner, StubbornServices& s)
        : inner_(std::move(inner)), s_(s) {}
    void open() override { inner_->open(); }
    MountResult auto_mount() override { return inner_->auto_mount(); }
    std::unique_ptr<DeveloperTools> developer_tools() override {
      return std::make_unique<StubbornDvt>(inner_->developer_tools(), s_);
    }
    bool has_discovery() const override { return inner_->has_discovery(); }
    void close() override {
      s_.maybe_refuse_close();
      inner_->close();
    }

   private:
    std::unique_ptr<Tunnel> inner_;
    StubbornServices& s_;
  };

  std::shared_ptr<SimulatedServices> sim_;
};

TEST_F(DriveTest, APointNeverMovesThePhoneThroughADroppedHeldSimulation) {
  auto stubborn = std::make_shared<StubbornServices>(sim);
  device = std::make_unique<Device>(io.get_executor(), pool, stubborn, [this] { return now; });
  sim->add_phone(phone("p"));
  ASSERT_EQ(point(1, 2, kTokenA, true)["error"], nullptr);

  // The first point's set fails, so its held simulation is dropped, but its connection refuses
  // to close and stays up. The second point, waiting behind the first for the drive lock, had
  // picked the same held simulation.
  stubborn->refuse_close = true;
  stubborn->fail_next_set = true;
  auto first = spawn(device->drive_location(3, 4, kTokenA));
  auto second = spawn(device->drive_location(5, 6, kTokenA));
  run_all();
  EXPECT_EQ(first.get()["error"]["code"], "device_error");
  EXPECT_EQ(second.get(),
            error("session_lost",
                  "The simulated location stopped because the developer connection closed."));
  EXPECT_EQ(sim->location("p"), std::make_pair(1.0, 2.0));
  stubborn->refuse_close = false;
}

}  // namespace
}  // namespace pexora::device::testing
