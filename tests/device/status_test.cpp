// Status reads of virtual phones and the classification of failures.
#include "companion/device/report_internal.hpp"
#include "device_fixture.hpp"
#include "pexora/wording.hpp"

namespace pexora::device::testing {
namespace {

using spdlog::level::err;
using spdlog::level::info;

// Wraps the error so that service errors and ordinary exceptions fit the same table column.
std::exception_ptr failure(Condition c, const std::string& text) {
  return std::make_exception_ptr(ServiceError(c, text));
}

TEST(Classify, TableOfConditions) {
  struct Case {
    std::exception_ptr failure;
    const char* code;
    std::string message;
  };
  // Three treatments of the thrown text show here. Conditions with a complete sentence of their
  // own drop it ("x" never appears), others append it in parentheses, and a layer error or plain
  // exception uses it as the whole message, with a fixed sentence when it is blank. Different
  // conditions may share a code: no_image and service_unavailable both give developer_image.
  const std::vector<Case> cases = {
      {failure(Condition::no_device, "x"), "no_device", "No iPhone is connected by USB."},
      {failure(Condition::password_required, "locked"), "password_required",
       "Unlock the iPhone and try again. (locked)"},
      {failure(Condition::trust_denied, "x"), "trust_denied",
       "The iPhone did not trust this computer. Unlock it, reconnect the cable, and tap Trust."},
      {failure(Condition::pairing_pending, "x"), "pairing_pending",
       "Unlock the iPhone and tap Trust on this computer."},
      {failure(Condition::not_paired, "x"), "not_paired",
       "This computer is not paired with the iPhone. Unlock it and tap Trust."},
      {failure(Condition::developer_mode_off, "x"), "developer_mode_off",
       detail::kDeveloperModeOff},
      {failure(Condition::no_image, "none"), "developer_image",
       "No Developer Disk Image is available for this iOS version. The first mount needs a "
       "network connection. (none)"},
      {failure(Condition::tunnel_required, "T-9"), "tunnel_failed",
       "This iOS version needs a developer tunnel before the disk image can be mounted. (T-9)"},
      {failure(Condition::tunnel_unavailable, "U-9"), "tunnel_failed",
       "The developer tunnel to the iPhone could not be opened. (U-9)"},
      {failure(Condition::service_unavailable, "S-9"), "developer_image",
       "Developer services are not available. Check Developer Mode, then leave the phone "
       "unlocked and try again. (S-9)"},
      {std::make_exception_ptr(InvalidValue("bad")), "invalid_coordinates",
       "Those coordinates cannot be simulated. (bad)"},
      {failure(Condition::layer, "Layer\n said  no"), "device_error", "Layer said no"},
      {failure(Condition::layer, " "), "device_error",
       "The iPhone rejected the developer connection."},
      {failure(Condition::os_io, "EPIPE"), "device_error",
       wording::usb_unreachable(wording::kHostIsMacos) + " (EPIPE)"},
      {std::make_exception_ptr(std::runtime_error("odd")), "device_error", "odd"},
      {std::make_exception_ptr(std::runtime_error("")), "device_error",
       "The companion could not talk to the iPhone."},
  };
  for (const auto& c : cases) {
    const auto e = classify(c.failure);
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(e.dump(), error_object(c.code, c.message).dump());
  }
}

TEST(Classify, DetailLimitAndRepetition) {
  const std::string base = "Unlock the iPhone and try again.";
  const std::string d400(400, 'a'), d401(401, 'a');
  // The limit is inclusive, and a longer detail is left out whole rather than cut: 400 characters
  // are appended, 401 leave only the base sentence.
  EXPECT_EQ(detail::failure_message(base, std::runtime_error(d400)), base + " (" + d400 + ")");
  EXPECT_EQ(detail::failure_message(base, std::runtime_error(d401)), base);
  // Whitespace runs collapse before the length is counted.
  EXPECT_EQ(detail::failure_detail(std::runtime_error("  " + d400 + " \n\t ")), d400);
  EXPECT_EQ(detail::failure_detail(std::runtime_error("a \n\t b")), "a b");
  // A detail that the base sentence already contains adds nothing and is dropped; "the iPhone"
  // occurs inside "Unlock the iPhone and try again."
  EXPECT_EQ(detail::failure_message(base, std::runtime_error("the iPhone")), base);
  EXPECT_EQ(detail::failure_message(base, std::runtime_error(base)), base);
  // A layer error has no base sentence to fall back on, so an overlong text ends in the same fixed
  // message as a blank one.
  EXPECT_EQ(classify(ServiceError(Condition::layer, d401))["message"],
            "The iPhone rejected the developer connection.");
}

TEST_F(DeviceTest, NoPhoneGivesTheEmptyNoDeviceReport) {
  // The keys stay present with null values when there is no phone, and their order is part of what
  // is checked.
  EXPECT_EQ(status().dump(),
            R"({"companion":true,"busy":null,"device":null,"deviceCount":0,"simulated":null,)"
            R"("error":{"code":"no_device","message":"No iPhone is connected by USB."}})");
}

TEST_F(DeviceTest, ReadyPhoneReportInOrder) {
  sim->add_phone(phone("AAA-1", "17.4", {{"imageMounted", true}}));
  sim->add_phone(phone("BBB-2"));
  // With no udid given, the first listed phone is reported, while deviceCount covers both.
  EXPECT_EQ(status().dump(),
            R"({"companion":true,"busy":null,"device":{"udid":"AAA-1","name":"Test iPhone",)"
            R"("productVersion":"17.4","productType":"iPhone15,2","connectionType":"USB",)"
            R"("paired":true,"developerMode":true,"developerImageMounted":true,"ready":true},)"
            R"("deviceCount":2,"simulated":null,"error":null})");
  EXPECT_EQ(sim->counts("AAA-1").lockdowns_open, 0);
}

TEST_F(DeviceTest, UdidSelection) {
  sim->add_phone(phone("00008110-001A2B3C4D5E801E"));
  sim->add_phone(phone("abcdef0123"));
  sim->add_phone(phone("net-only", "17.4", {{"connection", "network"}}));
  struct Case {
    Udid udid;
    Json serial;
    int count;
  };
  // Matching ignores hyphens and letter case, so "ABC-DEF-0123" finds "abcdef0123", and the report
  // gives the phone's own spelling. An empty udid means no choice, as nullopt does. The count is
  // of USB phones that match: 2 without a choice, 1 with a serial, and 0 for the network phone
  // even when it is named exactly.
  const std::vector<Case> cases = {
      {std::nullopt, "00008110-001A2B3C4D5E801E", 2},
      {"", "00008110-001A2B3C4D5E801E", 2},
      {"00008110001a2b3c4d5e801e", "00008110-001A2B3C4D5E801E", 1},
      {"ABC-DEF-0123", "abcdef0123", 1},
      {"net-only", nullptr, 0},
      {"unknown", nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto r = status(c.udid);
    SCOPED_TRACE(c.udid.value_or("<none>"));
    EXPECT_EQ(r["deviceCount"], c.count);
    if (c.serial.is_null()) {
      EXPECT_EQ(r["device"], nullptr);
      EXPECT_EQ(r["error"]["code"], "no_device");
    } else {
      EXPECT_EQ(r["device"]["udid"], c.serial);
    }
  }
}

TEST_F(DeviceTest, NetworkOnlyPhoneCountsAsAbsent) {
  // The device list is not empty here; the phone is passed over because its connection is not USB.
  sim->add_phone(phone("net", "17.4", {{"connection", "network"}}));
  EXPECT_EQ(status()["error"]["code"], "no_device");
}

TEST_F(DeviceTest, PhoneStates) {
  struct Case {
    const char* what;
    nlohmann::json phone;
    Json paired, developer_mode, image, ready, code;
  };
  // Null means not known, which differs from false. An unpaired phone is asked for neither
  // reading, and Developer Mode switched off leaves the image unknown. iOS 15.7 has no such
  // setting and counts as on. A failed image lookup is tolerated without an error, whereas a
  // failed Developer Mode query is reported as developer_image.
  const std::vector<Case> cases = {
      {"unpaired", phone("p", "17.4", {{"paired", false}}), false, nullptr, nullptr, false,
       "not_paired"},
      {"no Developer Mode setting", phone("p", "15.7"), true, true, false, true, nullptr},
      {"Developer Mode off", phone("p", "16.1", {{"developerMode", false}}), true, false, nullptr,
       false, "developer_mode_off"},
      {"image lookup fails", phone("p", "17.4", {{"faults", {{"image_mounted", "layer"}}}}), true,
       true, nullptr, true, nullptr},
      {"Developer Mode query fails",
       phone("p", "17.4", {{"faults", {{"developer_mode", "service_unavailable"}}}}), true, nullptr,
       nullptr, true, "developer_image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim->add_phone(c.phone);
    const auto r = status();
    const auto& d = r["device"];
    // Even the unpaired phone gives its name in a status read, unlike a failed pairing.
    EXPECT_EQ(d["name"], "Test iPhone");
    EXPECT_EQ(d["paired"], c.paired);
    EXPECT_EQ(d["developerMode"], c.developer_mode);
    EXPECT_EQ(d["developerImageMounted"], c.image);
    // The null check comes first because a const null value cannot be indexed by "code".
    EXPECT_EQ(r["error"].is_null() ? Json() : r["error"]["code"], c.code);
    // ready also needs no error
    EXPECT_EQ(d["ready"], c.ready && r["error"].is_null());
  }
  // Both lookups are logged at info level with the injected text, though only the second put an
  // error in its report.
  EXPECT_TRUE(logged(info, "Developer image lookup failed: Injected image_mounted failure"));
  EXPECT_TRUE(logged(info, "Developer Mode query failed: Injected developer_mode failure"));
  sim->update_phone("p", {{"paired", false}, {"faults", nlohmann::json::object()}});
  // A status read words the unpaired state with this short sentence, not with the one classify
  // gives for Condition::not_paired.
  EXPECT_EQ(status()["error"]["message"], "Unlock the iPhone and tap Trust on this computer.");
}

TEST_F(DeviceTest, ListingAndConnectionFailures) {
  // The empty serial ties the fault to the listing itself instead of to one phone, and clear_fault
  // must name it the same way.
  sim->set_fault("", "list", Condition::os_io, "usbmuxd gone");
  auto r = status();
  EXPECT_EQ(r["device"], nullptr);
  EXPECT_EQ(r["error"]["message"],
            wording::usb_unreachable(wording::kHostIsMacos) + " (usbmuxd gone)");
  EXPECT_TRUE(logged(err, "USB device list failed"));
  sim->clear_fault("", "list");

  // Here the listing works and only the connection fails, so the count and udid are known, while
  // the name stays null and paired is reported as false.
  sim->add_phone(phone("p", "17.4", {{"faults", {{"connect", "os_io"}}}}));
  r = status();
  EXPECT_EQ(r["deviceCount"], 1);
  EXPECT_EQ(r["device"]["udid"], "p");
  EXPECT_EQ(r["device"]["paired"], false);
  EXPECT_EQ(r["device"]["name"], nullptr);
  EXPECT_EQ(r["error"]["code"], "device_error");
  EXPECT_TRUE(logged(err, "Lockdown connection failed"));

  // A reading that fails after the connection opened still closes it.
  sim->update_phone("p", {{"faults", {{"device_values", "layer"}}}});
  r = status();
  // The injected failure is a layer error, so its own text becomes the message.
  EXPECT_EQ(r["error"]["message"], "Injected device_values failure");
  EXPECT_EQ(sim->counts("p").lockdowns_open, 0);
  // A failing close is logged and does not change the reply.
  sim->update_phone("p", {{"faults", {{"lockdown_close", "os_io"}}}});
  EXPECT_EQ(status()["error"], nullptr);
  EXPECT_TRUE(logged(info, "Closing the lockdown connection failed"));
}

TEST_F(DeviceTest, StatusWhileLockedAnswersTheCachedReportAtOnce) {
  sim->add_phone(phone("p"));
  // Fills the cached report that the quick read must return later.
  const auto first = status();
  // The delay makes the first read hold the lock, and the new name tells a cached answer from a
  // fresh one.
  sim->update_phone("p", {{"latencyMs", 300}, {"name", "Renamed"}});
  std::vector<std::string> order;
  Json cached;
  auto slow = [&]() -> boost::asio::awaitable<void> {
    co_await device->read_status();
    order.push_back("slow");
  };
  auto quick = [&]() -> boost::asio::awaitable<void> {
    cached = co_await device->read_status();
    order.push_back("quick");
  };
  // The slow read has to start first to hold the lock when the quick one arrives.
  spawn(slow());
  spawn(quick());
  run_all();
  // The read that started second finishes first, which shows that it did not wait for the lock.
  EXPECT_EQ(order, (std::vector<std::string>{"quick", "slow"}));
  EXPECT_EQ(cached.dump(), first.dump());  // busy null: a status read sets no marker
  // Once the lock is free, a read asks the phone again and sees the new name.
  EXPECT_EQ(status()["device"]["name"], "Renamed");
}

}  // namespace
}  // namespace pexora::device::testing
