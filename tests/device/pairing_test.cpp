// Pairing virtual phones through their trust dialog.
#include "device_fixture.hpp"

namespace pexora::device::testing {
namespace {

using spdlog::level::err;

// The requested serial matches no listed phone, so the call ends at selection: no lockdown
// connection is opened, and the phone that is plugged in stays unpaired. The reply is the same one
// given when nothing is connected.
TEST_F(DeviceTest, PairingWithoutAPhoneOpensNoConnection) {
  sim->add_phone(phone("p", "17.4", {{"paired", false}}));
  const auto r = run(device->pair("someone-else"));
  EXPECT_EQ(r, empty(error_object("no_device", "No iPhone is connected by USB.")));
  EXPECT_EQ(sim->counts("p").lockdowns_opened, 0);
  EXPECT_FALSE(sim->paired("p"));
}

TEST_F(DeviceTest, PairingOutcomes) {
  struct Case {
    nlohmann::json phone;
    // Null stands for success: no error, and a report that must be ready.
    Json code;
    std::string message;
    bool paired;
  };
  const std::vector<Case> cases = {
      {phone("p"), nullptr, "", true},
      {phone("p", "17.4", {{"paired", false}, {"trustDialog", "accept"}}), nullptr, "", true},
      {phone("p", "17.4", {{"paired", false}, {"trustDialog", "deny"}}), "trust_denied",
       "The iPhone did not trust this computer. Unlock it, reconnect the cable, and tap Trust.",
       false},
      {phone("p", "17.4", {{"paired", false}, {"trustDialog", "pending"}}), "pairing_pending",
       "Unlock the iPhone and tap Trust on this computer.", false},
      {phone("p", "17.4", {{"paired", false}, {"passcodeLocked", true}}), "password_required",
       "Unlock the iPhone and try again. (The device is locked with a passcode. Unlock it to "
       "pair.)",
       false},
      {phone("p", "17.4", {{"paired", false}, {"faults", {{"pair", "not_paired"}}}}), "not_paired",
       "This computer is not paired with the iPhone. Unlock it and tap Trust.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phone.dump());
    // Each round adds the phone under the serial "p" again. It takes the place of the previous
    // one, which is why deviceCount stays 1 through the loop.
    sim->add_phone(c.phone);
    const auto r = run(device->pair());
    EXPECT_EQ(r["deviceCount"], 1);
    EXPECT_EQ(r["device"]["udid"], "p");
    EXPECT_EQ(r["device"]["paired"], c.paired);
    EXPECT_EQ(sim->paired("p"), c.paired);
    if (c.code.is_null()) {
      EXPECT_EQ(r["error"], nullptr);
      EXPECT_EQ(r["device"]["ready"], true);
    } else {
      EXPECT_EQ(r["error"], error_object(c.code.get<std::string>(), c.message));
      // Without a pairing there is no reading of the phone's values, so the name stays null while
      // the udid is still known from the device list.
      EXPECT_EQ(r["device"]["name"], nullptr);
    }
    // Counts connections still open, not those ever opened: a refused pairing must leave as few
    // behind as a successful one.
    EXPECT_EQ(sim->counts("p").lockdowns_open, 0);
  }
  EXPECT_EQ(sim->last_pair_timeout("p"), 45.0);
  EXPECT_TRUE(logged(err, "Pairing failed"));
}

TEST_F(DeviceTest, PairingReportsDeveloperModeOff) {
  sim->add_phone(phone("p", "16.0", {{"paired", false}, {"developerMode", false}}));
  const auto r = run(device->pair());
  // Pairing itself succeeds here; the error comes from the readings that follow it, so paired is
  // true alongside an error.
  EXPECT_EQ(r["device"]["paired"], true);
  EXPECT_EQ(r["error"]["code"], "developer_mode_off");
}

TEST_F(DeviceTest, WhilePairingOthersAnswerAtOnce) {
  sim->add_phone(phone("p", "17.4", {{"paired", false}}));
  // This read stores the not_paired report that the busy replies below are built from.
  const auto before = status();
  ASSERT_EQ(before["error"]["code"], "not_paired");
  // The delay keeps the pairing suspended long enough for the other calls to run in the middle of
  // it.
  sim->update_phone("p", {{"latencyMs", 300}});

  Json paired, second, during_status, during_set, after_drive_set;
  auto pairing = [&]() -> boost::asio::awaitable<void> { paired = co_await device->pair(); };
  auto others = [&]() -> boost::asio::awaitable<void> {
    second = co_await device->pair();
    during_status = co_await device->read_status();
    during_set = co_await device->set_location(1, 2);
    // A call on behalf of a drive waits for the lock instead.
    after_drive_set = co_await device->set_location(1, 2, std::nullopt, true);
  };
  // Spawn order matters: the pairing must take the lock before the others ask for it. Both lambdas
  // are named locals because their coroutines use the captures until run_all returns.
  spawn(pairing());
  spawn(others());
  run_all();
  EXPECT_EQ(paired["device"]["paired"], true);
  EXPECT_EQ(paired["error"], nullptr);
  Json busy = before;
  busy["busy"] = "pair";
  EXPECT_EQ(during_status, busy);  // the stored error stays, no busy error
  // Calls that wanted to act get the busy error in place of the stored one; the status read above
  // kept not_paired.
  busy["error"] = error_object("busy", "The companion is already talking to the iPhone.");
  EXPECT_EQ(second, busy);
  EXPECT_EQ(during_set, busy);
  // This call waited, so it found the phone already paired and could set the location.
  EXPECT_EQ(after_drive_set["error"], nullptr);
  EXPECT_EQ(after_drive_set["simulated"], coords(1, 2));
}

}  // namespace
}  // namespace pexora::device::testing
