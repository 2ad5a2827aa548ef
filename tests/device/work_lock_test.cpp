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

class WorkLockTest : public DeviceTest {
 protected:
  // Starts the operation; when it is done its reply is in `reply` and its name in `order`.
  void start(std::string name, awaitable<Json> op, Json& reply) {
    spawn(noted(std::move(name), std::move(op), &reply));
  }
  void start(std::string name, awaitable<void> op) { spawn(noted(std::move(name), std::move(op))); }

  std::vector<std::string> order;

 private:
  awaitable<void> noted(std::string name, awaitable<Json> op, Json* reply) {
    *reply = co_await std::move(op);
    order.push_back(std::move(name));
  }
  awaitable<void> noted(std::string name, awaitable<void> op) {
    co_await std::move(op);
    order.push_back(std::move(name));
  }
};

TEST_F(WorkLockTest, EachChangeArrivingDuringAStatusReadRunsAfterIt) {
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
    order.clear();
    Json read, changed;
    start("read", device->read_status(), read);
    start("change", c.change(), changed);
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
TEST_F(WorkLockTest, WaitingSetGoesBeforeLaterReadsAndTurnsAwayTheNextSet) {
  sim->add_phone(phone("p", "17.4", {{"latencyMs", 100}}));
  Json read, first, second;
  int polls = 0, fresh_polls = 0;
  auto poller = [&]() -> awaitable<void> {
    while (first.is_null()) {  // until the first set is done
      ++polls;
      fresh_polls += !device->work_locked();  // a free lock: this read would talk to the phone
      co_await device->read_status();
      co_await boost::asio::post(io, boost::asio::use_awaitable);
    }
  };
  start("read", device->read_status(), read);
  start("first", device->set_location(1, 2), first);
  start("second", device->set_location(3, 4), second);
  spawn(poller());
  run_all();

  EXPECT_EQ(order, (std::vector<std::string>{"read", "second", "first"}));
  EXPECT_EQ(read["error"], nullptr);
  EXPECT_EQ(first["error"], nullptr);
  EXPECT_EQ(first["simulated"], coords(1, 2));
  EXPECT_EQ(sim->location("p"), std::make_pair(1.0, 2.0));
  EXPECT_EQ(second, busy_copy(read, "set"));
  EXPECT_GT(polls, 1);
  EXPECT_EQ(fresh_polls, 0);
}

TEST_F(WorkLockTest, SetBehindAReadLongerThanTheBoundAnswersBusy) {
  device = std::make_unique<Device>(
      io.get_executor(), pool, sim, [this] { return now; }, std::chrono::milliseconds(10));
  sim->add_phone(phone("p", "17.4", {{"latencyMs", 800}}));
  Json read, set_reply;
  start("read", device->read_status(), read);
  start("set", device->set_location(1, 2), set_reply);
  run_all();
  EXPECT_EQ(order, (std::vector<std::string>{"set", "read"}));
  EXPECT_EQ(set_reply, busy_copy(empty(), nullptr));  // a status read sets no marker
  EXPECT_EQ(read["error"], nullptr);
  EXPECT_EQ(sim->location("p"), std::nullopt);
  EXPECT_EQ(sim->counts("p").lockdowns_opened, 1);
}

TEST_F(WorkLockTest, ShutdownTurnsAwayASetWaitingBehindARead) {
  sim->add_phone(phone("p", "17.4", {{"latencyMs", 300}}));
  Json read, set_reply;
  start("read", device->read_status(), read);
  start("set", device->set_location(1, 2), set_reply);
  start("released", device->release_simulations());
  run_all();
  EXPECT_EQ(order, (std::vector<std::string>{"set", "read", "released"}));
  EXPECT_EQ(set_reply["error"], kBusy);
  EXPECT_EQ(sim->counts("p").tunnels_opened, 0);
  EXPECT_FALSE(device->work_locked());
}

// A drive that claims the phone while a fixed set waits behind a read keeps the phone: the set
// looks at the claim again once it has the lock.
TEST_F(WorkLockTest, DriveClaimedDuringTheWaitRefusesTheFixedSet) {
  sim->add_phone(phone("p", "17.4", {{"latencyMs", 500}}));
  Json read, fixed, point;
  start("read", device->read_status(), read);
  start("set", device->set_location(1, 2), fixed);
  start("point", device->drive_location(3, 4, "drive-token-a", true), point);
  run_all();
  EXPECT_EQ(fixed, empty(error_object("drive_active",
                                      "A drive simulation is controlling the "
                                      "iPhone. Stop the drive first.")));
  EXPECT_EQ(point["error"], nullptr);
  EXPECT_EQ(sim->location("p"), std::make_pair(3.0, 4.0));
}

}  // namespace
}  // namespace pexora::device::testing
