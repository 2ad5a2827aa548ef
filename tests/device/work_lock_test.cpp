// Who waits for the work lock: pairing, setting and clearing wait (bounded) for a status read
// that holds it, and answer "busy" at once when one of them holds it.
#include <boost/asio/post.hpp>

#include "device_fixture.hpp"

namespace pexora::device::testing {
namespace {

using boost::asio::awaitable;

const Json kBusy = error_object("busy", "The companion is already talking to the iPhone.");

Json busy_copy(Json report, Json marker) {
  report["busy"] = std::move(marker);
  report["error"] = kBusy;
  return report;
}

TEST_F(DeviceTest, EachChangeArrivingDuringAStatusReadRunsAfterIt) {
  struct Case {
    const char* name;
    std::function<awaitable<Json>()> change;
  };
  const std::vector<Case> cases = {
      {"set", [&] { return device->set_location(1, 2); }},
      {"clear", [&] { return device->clear_location(); }},
      {"pair", [&] { return device->pair(); }},
  };
  sim->add_phone(phone("p", "17.4", {{"latencyMs", 100}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> order;
    Json changed;
    auto read = [&]() -> awaitable<void> {
      co_await device->read_status();
      order.push_back("read");
    };
    auto change = [&]() -> awaitable<void> {
      changed = co_await c.change();
      order.push_back("change");
    };
    spawn(read());
    spawn(change());
    run_all();
    EXPECT_EQ(order, (std::vector<std::string>{"read", "change"}));
    EXPECT_EQ(changed["error"], nullptr) << changed;
    EXPECT_EQ(changed["device"]["udid"], "p");
    EXPECT_FALSE(device->work_locked());
  }
  EXPECT_EQ(sim->location("p"), std::nullopt);  // the clear undid the set
}

// Two sets queue behind one read while a poller keeps reading: the first set gets the lock
// straight from the read, so no later read finds it free in between; the second set then finds
// a set running.
TEST_F(DeviceTest, WaitingSetGoesBeforeLaterReadsAndTurnsAwayTheNextSet) {
  sim->add_phone(phone("p", "17.4", {{"latencyMs", 100}}));
  Json read, first, second;
  int polls = 0, fresh_polls = 0;
  bool first_done = false;
  auto reader = [&]() -> awaitable<void> { read = co_await device->read_status(); };
  auto set_first = [&]() -> awaitable<void> {
    first = co_await device->set_location(1, 2);
    first_done = true;
  };
  auto set_second = [&]() -> awaitable<void> { second = co_await device->set_location(3, 4); };
  auto poller = [&]() -> awaitable<void> {
    while (!first_done) {
      ++polls;
      fresh_polls += !device->work_locked();  // a free lock: this read would talk to the phone
      co_await device->read_status();
      co_await boost::asio::post(io, boost::asio::use_awaitable);
    }
  };
  spawn(reader());
  spawn(set_first());
  spawn(set_second());
  spawn(poller());
  run_all();

  EXPECT_EQ(read["error"], nullptr);
  EXPECT_EQ(first["error"], nullptr);
  EXPECT_EQ(first["simulated"], coords(1, 2));
  EXPECT_EQ(sim->location("p"), std::make_pair(1.0, 2.0));
  EXPECT_EQ(second, busy_copy(read, "set"));
  EXPECT_GT(polls, 1);
  EXPECT_EQ(fresh_polls, 0);
}

TEST_F(DeviceTest, SetBehindAReadLongerThanTheBoundAnswersBusy) {
  device = std::make_unique<Device>(
      io.get_executor(), pool, sim, [this] { return now; }, std::chrono::milliseconds(10));
  sim->add_phone(phone("p", "17.4", {{"latencyMs", 800}}));
  std::vector<std::string> order;
  Json read, set_reply;
  auto reader = [&]() -> awaitable<void> {
    read = co_await device->read_status();
    order.push_back("read");
  };
  auto setter = [&]() -> awaitable<void> {
    set_reply = co_await device->set_location(1, 2);
    order.push_back("set");
  };
  spawn(reader());
  spawn(setter());
  run_all();
  EXPECT_EQ(order, (std::vector<std::string>{"set", "read"}));
  EXPECT_EQ(set_reply, busy_copy(empty(), nullptr));  // a status read sets no marker
  EXPECT_EQ(read["error"], nullptr);
  EXPECT_EQ(sim->location("p"), std::nullopt);
  EXPECT_EQ(sim->counts("p").lockdowns_opened, 1);
}

TEST_F(DeviceTest, ShutdownTurnsAwayASetWaitingBehindARead) {
  sim->add_phone(phone("p", "17.4", {{"latencyMs", 300}}));
  std::vector<std::string> order;
  Json set_reply;
  auto reader = [&]() -> awaitable<void> {
    co_await device->read_status();
    order.push_back("read");
  };
  auto setter = [&]() -> awaitable<void> {
    set_reply = co_await device->set_location(1, 2);
    order.push_back("set");
  };
  auto shutdown = [&]() -> awaitable<void> {
    co_await device->release_simulations();
    order.push_back("released");
  };
  spawn(reader());
  spawn(setter());
  spawn(shutdown());
  run_all();
  EXPECT_EQ(order, (std::vector<std::string>{"set", "read", "released"}));
  EXPECT_EQ(set_reply["error"], kBusy);
  EXPECT_EQ(sim->counts("p").tunnels_opened, 0);
  EXPECT_FALSE(device->work_locked());
}

// A drive that claims the phone while a fixed set waits behind a read keeps the phone: the set
// looks at the claim again once it has the lock.
TEST_F(DeviceTest, DriveClaimedDuringTheWaitRefusesTheFixedSet) {
  sim->add_phone(phone("p", "17.4", {{"latencyMs", 500}}));
  Json fixed, point;
  auto reader = [&]() -> awaitable<void> { co_await device->read_status(); };
  auto setter = [&]() -> awaitable<void> { fixed = co_await device->set_location(1, 2); };
  auto drive = [&]() -> awaitable<void> {
    point = co_await device->drive_location(3, 4, "drive-token-a", true);
  };
  spawn(reader());
  spawn(setter());
  spawn(drive());
  run_all();
  EXPECT_EQ(fixed, empty(error_object("drive_active",
                                      "A drive simulation is controlling the "
                                      "iPhone. Stop the drive first.")));
  EXPECT_EQ(point["error"], nullptr);
  EXPECT_EQ(sim->location("p"), std::make_pair(3.0, 4.0));
}

}  // namespace
}  // namespace pexora::device::testing
