// Setting and clearing a location on virtual iOS 16 and iOS 17 phones.
#include <cmath>
#include <limits>

#include "device_fixture.hpp"

namespace pexora::device::testing {
namespace {

using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

using Where = std::optional<std::pair<double, double>>;
// Wrapped in an optional to match what location() is compared with; std::nullopt there means the
// phone has no simulated location.
Where at(double lat, double lon) {
  return std::make_pair(lat, lon);
}

const std::string kClosed =
    "The simulated location stopped because the developer connection closed. The iPhone is "
    "using its real GPS again.";

// Before iOS 17 a location stays on the phone with no connection held, so nothing may be open
// after a set, and the whole round must pass without a tunnel.
TEST_F(DeviceTest, OneShotBeforeIos17) {
  sim->add_phone(phone("p", "16.5"));
  auto r = set(52.5, 13.4);
  EXPECT_EQ(r["error"], nullptr);
  EXPECT_EQ(r["simulated"], coords(52.5, 13.4));
  EXPECT_EQ(sim->location("p"), at(52.5, 13.4));
  EXPECT_EQ(open_objects("p"), 0);

  r = set(48, 11.5);  // integers are numbers
  EXPECT_EQ(r["simulated"], coords(48, 11.5));
  EXPECT_EQ(sim->location("p"), at(48, 11.5));
  // The status still reports the location although no connection is left open.
  EXPECT_EQ(status()["simulated"], coords(48, 11.5));

  r = clear();
  EXPECT_EQ(r["error"], nullptr);
  EXPECT_EQ(r["simulated"], nullptr);
  EXPECT_EQ(sim->location("p"), std::nullopt);
  EXPECT_EQ(status()["simulated"], nullptr);
  EXPECT_EQ(open_objects("p"), 0);
  // tunnels_opened counts openings over the phone's life, unlike tunnels_open, so this also rules
  // out a tunnel that was opened and closed again.
  EXPECT_EQ(sim->counts("p").tunnels_opened, 0);
}

// From iOS 17 the location lasts as long as the developer connection, so a set leaves tunnel,
// developer tools and channel open, and a later set or clear goes through them.
TEST_F(DeviceTest, HeldFromIos17) {
  sim->add_phone(phone("p", "17.4"));
  auto r = set(52.5, 13.4);
  EXPECT_EQ(r["error"], nullptr);
  EXPECT_EQ(r["simulated"], coords(52.5, 13.4));
  EXPECT_EQ(sim->location("p"), at(52.5, 13.4));
  auto c = sim->counts("p");
  // The lockdown connection serves preparation and status reads and is closed again; the three
  // layers below are what holds the location.
  EXPECT_EQ(c.lockdowns_open, 0);
  EXPECT_EQ(c.tunnels_open, 1);
  EXPECT_EQ(c.dvts_open, 1);
  EXPECT_EQ(c.channels_open, 1);
  EXPECT_TRUE(logged(info, "Holding the developer connection so p stays at 52.5, 13.4."));

  r = set(48, 11.5);
  EXPECT_EQ(r["simulated"], coords(48, 11.5));
  EXPECT_EQ(sim->location("p"), at(48, 11.5));
  // Still one opening: the second set moved the phone over the held channel instead of building a
  // new connection.
  EXPECT_EQ(sim->counts("p").tunnels_opened, 1);
  EXPECT_TRUE(logged(info, "Updated the simulated location for p to 48.0, 11.5."));
  EXPECT_EQ(status()["simulated"], coords(48, 11.5));

  r = clear();
  EXPECT_EQ(r["error"], nullptr);
  EXPECT_EQ(r["simulated"], nullptr);
  EXPECT_EQ(sim->location("p"), std::nullopt);
  EXPECT_EQ(open_objects("p"), 0);
  // The clear used the held channel too, with no temporary tunnel as in the case where nothing is
  // held.
  EXPECT_EQ(sim->counts("p").tunnels_opened, 1);
}

TEST_F(DeviceTest, ImageMountedOverTheTunnelWhenNeeded) {
  sim->add_phone(phone("p", "17.4", {{"imageMounted", false}}));
  EXPECT_EQ(set(1, 2)["error"], nullptr);
  const auto ev = sim->events("p");
  const auto mount = std::find(ev.begin(), ev.end(), "mount");
  // Has to stop the test here: with no mount event, mount would be end() and the order check below
  // would pass for a tunnel_open found anywhere.
  ASSERT_NE(mount, ev.end());
  EXPECT_LT(std::find(ev.begin(), ev.end(), "tunnel_open"), mount);
}

// A virtual phone follows the real rules: from iOS 17.0 to 17.3 the developer tunnel needs
// administrator rights, and both backends refuse it alike, naming the version needed.
TEST_F(DeviceTest, PhonesBeforeIos174AreRefusedTheTunnelLikeRealOnes) {
  sim->add_phone(phone("p", "17.2"));
  const auto r = set(1, 2);
  EXPECT_EQ(r["error"]["code"], "tunnel_failed") << r.dump();
  const std::string message = r["error"]["message"];
  EXPECT_NE(
      message.find("This iPhone runs iOS 17.2; the developer tunnel needs iOS 17.4 or later."),
      std::string::npos)
      << message;
  EXPECT_EQ(sim->location("p"), std::nullopt);
  EXPECT_EQ(open_objects("p"), 0);
}

// One simulation is held at a time, so a set on B first has to give A its real location back and
// close A's connection.
TEST_F(DeviceTest, SetOnAnotherPhoneClearsAndClosesTheFirst) {
  sim->add_phone(phone("A"));
  sim->add_phone(phone("B"));
  EXPECT_EQ(set(1, 1, "A")["error"], nullptr);
  const auto r = set(2, 2, "B");
  EXPECT_EQ(r["error"], nullptr);
  EXPECT_EQ(sim->location("A"), std::nullopt);
  EXPECT_EQ(open_objects("A"), 0);
  EXPECT_EQ(sim->location("B"), at(2, 2));
  const auto ev = sim->events("A");
  // The last four events show the order of the teardown: clear while the channel is still up, then
  // close from the innermost layer outwards, channel, developer tools, tunnel.
  EXPECT_EQ(
      std::vector<std::string>(ev.end() - 4, ev.end()),
      (std::vector<std::string>{"channel_clear", "channel_close", "dvt_close", "tunnel_close"}));
  EXPECT_EQ(status("A")["simulated"], nullptr);
}

// A clear cannot rely on what the engine remembers, so it reaches out to the phone even when
// nothing was set here. The iOS 16 phone is cleared over lockdown, the iOS 17 one over a tunnel
// opened for the purpose.
TEST_F(DeviceTest, ClearWithNothingSimulatedStillContactsThePhone) {
  sim->add_phone(phone("old", "16.0"));
  sim->add_phone(phone("new", "17.4"));
  for (const char* serial : {"old", "new"}) {
    const auto r = clear(serial);
    EXPECT_EQ(r["error"], nullptr) << serial;
    EXPECT_EQ(r["simulated"], nullptr);
    EXPECT_EQ(open_objects(serial), 0);
  }
  EXPECT_EQ(sim->events("old").back(), "lockdown_close");
  EXPECT_NE(std::find(sim->events("old").begin(), sim->events("old").end(), "legacy_clear"),
            sim->events("old").end());
  EXPECT_EQ(sim->counts("new").tunnels_opened, 1);  // a temporary connection cleared it
}

// Walks the fault through the steps of a set, from the lockdown connection to the final channel
// call. Whatever was open when a step failed must be closed again, and the condition decides the
// error code.
TEST_F(DeviceTest, FailureAtEveryStepLeavesNothingOpen) {
  struct Case {
    const char* op;
    Condition condition;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"connect", Condition::os_io, "device_error"},
      {"developer_mode", Condition::layer, "device_error"},
      {"auto_mount", Condition::no_image, "developer_image"},
      {"tunnel_create", Condition::tunnel_unavailable, "tunnel_failed"},
      {"tunnel_open", Condition::tunnel_unavailable, "tunnel_failed"},
      {"tunnel_mount", Condition::no_image, "developer_image"},
      {"dvt_create", Condition::service_unavailable, "developer_image"},
      {"dvt_connect", Condition::service_unavailable, "developer_image"},
      {"channel_create", Condition::layer, "device_error"},
      {"channel_connect", Condition::layer, "device_error"},
      {"channel_set", Condition::layer, "device_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // Adding the phone again starts the case afresh, without the previous case's fault. The
    // unmounted image makes the set go through the mounting steps as well.
    sim->add_phone(phone("p", "17.4", {{"imageMounted", false}}));
    sim->set_fault("p", c.op, c.condition, std::string("fault at ") + c.op);
    const auto r = set(10, 20);
    EXPECT_EQ(r["error"]["code"], c.code);
    // Several steps share a code, device_error for instance, so the injected text is what proves
    // that the intended step failed.
    EXPECT_NE(r["error"]["message"].get<std::string>().find(std::string("fault at ") + c.op),
              std::string::npos)
        << r["error"]["message"];
    EXPECT_EQ(r["device"]["udid"], "p");  // a fresh status read of the phone
    EXPECT_EQ(r["simulated"], nullptr);
    EXPECT_EQ(open_objects("p"), 0);
    EXPECT_EQ(sim->location("p"), std::nullopt);
  }
  // Checked after the loop, so it shows that at least one case logged the failure, not that each
  // did.
  EXPECT_TRUE(logged(err, "Location simulation failed"));
}

TEST_F(DeviceTest, PreparationRefusals) {
  struct Case {
    nlohmann::json phone;
    const char* code;
    // Null where the test checks the code alone.
    const char* message;
  };
  const std::vector<Case> cases = {
      {phone("p", "17.4", {{"paired", false}}), "not_paired",
       "This computer is not paired with the iPhone. Unlock it and tap Trust."},
      {phone("p", "17.4", {{"developerMode", false}}), "developer_mode_off", nullptr},
      {phone("p", ""), "device_error", "The iPhone did not report an iOS version."},
      {phone("p", "16.4", {{"imageAvailable", false}}), "developer_image", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phone.dump());
    // Replaces the phone of the previous case, which had the same serial.
    sim->add_phone(c.phone);
    const auto r = set(1, 2);
    EXPECT_EQ(r["error"]["code"], c.code);
    if (c.message) {
      EXPECT_EQ(r["error"]["message"], c.message);
    }
    EXPECT_EQ(open_objects("p"), 0);
    EXPECT_EQ(sim->location("p"), std::nullopt);
  }
}

// Two failures meet here: the set fails, then closing the tunnel during the cleanup fails too. The
// caller must get the first, which explains what went wrong, and the second goes to the log.
TEST_F(DeviceTest, FailedCloseOfAFailedOpeningIsOnlyLogged) {
  sim->add_phone(
      phone("p", "17.4", {{"faults", {{"channel_set", "layer"}, {"tunnel_close", "os_io"}}}}));
  EXPECT_EQ(set(1, 2)["error"]["message"], "Injected channel_set failure");
  EXPECT_TRUE(logged(info, "Closing a failed developer tunnel failed"));
  EXPECT_EQ(open_objects("p"), 0);
}

TEST_F(DeviceTest, FailedUpdateLeavesTheHeldSimulationClosed) {
  sim->add_phone(phone("p"));
  ASSERT_EQ(set(1, 2)["error"], nullptr);
  // Set after the first location is up, so the fault hits the update of a held channel and not the
  // opening.
  sim->set_fault("p", "channel_set", Condition::layer, "channel reset");
  const auto r = set(3, 4);
  EXPECT_EQ(r["error"]["message"], "channel reset");
  EXPECT_EQ(r["simulated"], nullptr);
  EXPECT_EQ(open_objects("p"), 0);
  // With its connection closed the phone falls back to its real location, so the old 1, 2 must not
  // linger.
  EXPECT_EQ(sim->location("p"), std::nullopt);

  sim->clear_fault("p", "channel_set");
  EXPECT_EQ(set(5, 6)["simulated"], coords(5, 6));
  // The failed update gave up the first tunnel, so the next set opens a second one.
  EXPECT_EQ(sim->counts("p").tunnels_opened, 2);
}

TEST_F(DeviceTest, UnpluggedPhoneIsClosedAtTheNextSelection) {
  sim->add_phone(phone("p"));
  sim->add_phone(phone("other"));
  ASSERT_EQ(set(1, 2, "p")["error"], nullptr);
  EXPECT_EQ(status("other")["error"], nullptr);  // another selection keeps it
  EXPECT_EQ(sim->counts("p").tunnels_open, 1);
  // Unplugging is noticed when the phone is next selected: the status for p below answers
  // no_device and closes what was held for it.
  sim->remove_phone("p");
  EXPECT_EQ(status("p")["error"]["code"], "no_device");
  EXPECT_TRUE(logged(info, "The iPhone p disconnected. Closing its simulated location."));
  EXPECT_EQ(open_objects("p"), 0);
}

// The first status after the connection died carries the error and drops the held simulation, so
// the second has nothing left to report. A set right after a death simply opens a new connection.
TEST_F(DeviceTest, DeadSimulationIsReportedOnceThenForgotten) {
  sim->add_phone(phone("p"));
  ASSERT_EQ(set(1, 2)["error"], nullptr);
  sim->end_developer_connection("p");
  auto r = status();
  EXPECT_EQ(r["simulated"], nullptr);
  EXPECT_EQ(r["error"], error_object("device_error", kClosed));
  EXPECT_TRUE(logged(warn, "The held location simulation for p is closed."));
  EXPECT_EQ(open_objects("p"), 0);
  r = status();
  EXPECT_EQ(r["error"], nullptr);
  EXPECT_EQ(r["simulated"], nullptr);

  // A set after a death prepares the phone anew.
  ASSERT_EQ(set(3, 4)["error"], nullptr);
  // Another way for the held connection to die, this time with no status read in between: the set
  // itself has to notice it.
  sim->lose_discovery("p");
  EXPECT_EQ(set(5, 6)["simulated"], coords(5, 6));
  // One tunnel for the first set, one for the set after the death, and one now; the dead one was
  // closed, so a single tunnel remains open.
  EXPECT_EQ(sim->counts("p").tunnels_opened, 3);
  EXPECT_EQ(sim->counts("p").tunnels_open, 1);
}

// The checks run in order: type, then finiteness, then bounds. So true with NaN is answered as not
// a number, and infinity as not finite rather than out of bounds. The bounds themselves are
// accepted: 90 and -180 pass, 180.01 does not.
TEST_F(DeviceTest, CoordinateValidation) {
  sim->add_phone(phone("p", "16.0"));
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  const std::string numbers = "Latitude and longitude must be numbers.";
  const std::string finite = "Latitude and longitude must be finite numbers.";
  const std::string bounds =
      "Latitude must be between -90 and 90 and longitude between -180 and 180.";
  struct Case {
    // Json rather than double, so that a boolean, a string or null can reach the check.
    Json lat, lon;
    std::string text;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {90, -180, ""},      {-90.0, 180.0, ""},    {0, 0, ""},         {90.5, 0, bounds},
      {0, 180.01, bounds}, {-90.1, 0, bounds},    {true, 0, numbers}, {0, false, numbers},
      {"1", 0, numbers},   {nullptr, 0, numbers}, {nan, 0, finite},   {0, inf, finite},
      {-inf, 0, finite},   {true, nan, numbers},
  };
  for (const auto& c : cases) {
    // JSON has no NaN or infinity, so dump() shows those as null in the trace.
    SCOPED_TRACE(c.lat.dump() + " " + c.lon.dump());
    sim->add_phone(phone("p", "16.0"));  // fresh phone, nothing set
    const auto r = set(c.lat, c.lon);
    if (c.text.empty()) {
      EXPECT_EQ(r["error"], nullptr);
      EXPECT_TRUE(sim->location("p").has_value());
      EXPECT_EQ(clear()["error"], nullptr);
    } else {
      EXPECT_EQ(r["error"],
                error_object("invalid_coordinates",
                             "Those coordinates cannot be simulated. (" + c.text + ")"));
      // A refused set still answers with the phone's status.
      EXPECT_EQ(r["device"]["udid"], "p");
      EXPECT_EQ(sim->location("p"), std::nullopt);
    }
  }
}

// The latency keeps the first set at work long enough for the other calls to arrive. A set or
// clear is then refused at once instead of queueing, and a status read answers without an error,
// naming the running operation in busy.
TEST_F(DeviceTest, SetAndClearWhileLockedAnswerBusy) {
  sim->add_phone(phone("p", "17.4", {{"latencyMs", 200}}));
  Json during_set, during_clear, during_status, result;
  auto slow = [&]() -> boost::asio::awaitable<void> {
    result = co_await device->set_location(1, 2);
  };
  auto others = [&]() -> boost::asio::awaitable<void> {
    during_set = co_await device->set_location(3, 4);
    during_clear = co_await device->clear_location();
    during_status = co_await device->read_status();
  };
  // Spawned first so that it takes the work lock before the others ask for it.
  spawn(slow());
  spawn(others());
  run_all();
  for (const auto* r : {&during_set, &during_clear}) {
    // Comparing the dumped text also pins the order of the keys and the fields that are null.
    EXPECT_EQ(r->dump(), R"({"companion":true,"busy":"set","device":null,"deviceCount":0,)"
                         R"("simulated":null,"error":{"code":"busy","message":)"
                         R"("The companion is already talking to the iPhone."}})");
  }
  EXPECT_EQ(during_status, empty(nullptr, "set"));
  EXPECT_EQ(result["simulated"], coords(1, 2));
  EXPECT_EQ(sim->location("p"), at(1, 2));
  EXPECT_FALSE(device->work_locked());
}

TEST_F(DeviceTest, FollowUpStatusErrorsAfterSuccessAreOnlyLogged) {
  sim->add_phone(phone("p"));
  ASSERT_EQ(set(1, 2)["error"], nullptr);
  // Moving and clearing a held simulation need no preparation, only the status read fails.
  sim->set_fault("p", "developer_mode", Condition::layer, "query failed");
  const std::string follow_up = R"({"code":"device_error","message":"query failed"})";
  auto r = set(3, 4);
  EXPECT_EQ(r["error"], nullptr);
  EXPECT_EQ(r["simulated"], coords(3, 4));
  EXPECT_TRUE(logged(warn, "Simulation succeeded, but the follow-up status was " + follow_up));
  r = clear();
  EXPECT_EQ(r["error"], nullptr);
  EXPECT_EQ(r["simulated"], nullptr);
  EXPECT_TRUE(logged(warn, "Clear succeeded, but the follow-up status was " + follow_up));
  EXPECT_EQ(open_objects("p"), 0);
}

TEST_F(DeviceTest, ReleaseAtShutdownClearsBeforeClosing) {
  sim->add_phone(phone("p"));
  sim->add_phone(phone("old", "15.0"));
  ASSERT_EQ(set(1, 2, "old")["error"], nullptr);
  // Comes last, so that this held simulation is the one still open when the release runs. The
  // older phone holds no connection that could be released.
  ASSERT_EQ(set(1, 2, "p")["error"], nullptr);
  run(device->release_simulations());
  const auto ev = sim->events("p");
  EXPECT_EQ(
      std::vector<std::string>(ev.end() - 4, ev.end()),
      (std::vector<std::string>{"channel_clear", "channel_close", "dvt_close", "tunnel_close"}));
  EXPECT_EQ(sim->location("p"), std::nullopt);
  EXPECT_EQ(open_objects("p"), 0);
  EXPECT_EQ(sim->location("old"), at(1, 2));  // one-shot locations stay on the phone
}

TEST_F(DeviceTest, ReleaseAtShutdownLogsAFailedClear) {
  // The fault is there from the start but does not disturb the set, which sends no clear.
  sim->add_phone(phone("p", "17.4", {{"faults", {{"channel_clear", "layer"}}}}));
  ASSERT_EQ(set(1, 2)["error"], nullptr);
  // run() would rethrow an exception here and fail the test, so the failed clear must stay inside
  // the release, which still goes on to close the connection.
  run(device->release_simulations());
  EXPECT_TRUE(logged(info, "Clearing the simulated location while shutting down failed"));
  EXPECT_EQ(open_objects("p"), 0);
}

}  // namespace
}  // namespace pexora::device::testing
