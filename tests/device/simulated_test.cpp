// The simulated backend's description format and the example file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "companion/device/simulated/simulated_services.hpp"
#include "device_fixture.hpp"

namespace pexora::device {
namespace {

using testing::DeviceTest;
using testing::phone;

TEST(SimulatedServices, ExampleFileLoads) {
  const char* src = std::getenv("PEXORA_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  auto sim =
      make_simulated_services(std::filesystem::path(src) / "examples/simulated-devices.json");
  const auto devices = sim->list_devices();
  ASSERT_FALSE(devices.empty());
  EXPECT_TRUE(devices.front().usb);
}

TEST(SimulatedServices, BadDescriptionsAreRefused) {
  const std::vector<nlohmann::json> bad = {
      nlohmann::json::array(),
      {{"phones", {{{"name", "no serial"}}}}},
      {{"phones", {{{"serial", "s"}, {"connection", "wifi"}}}}},
      {{"phones", {{{"serial", "s"}, {"trustDialog", "maybe"}}}}},
      {{"phones", {{{"serial", "s"}, {"paired", "yes"}}}}},
      {{"phones", {{{"serial", "s"}, {"faults", {{"connect", "unknown_condition"}}}}}}},
  };
  for (const auto& d : bad) {
    EXPECT_THROW(SimulatedServices{d}, std::invalid_argument) << d.dump();
  }
}

// The file is measured before it is parsed: the description is copied as it is read, and a copy
// recurses once per level.
TEST(SimulatedServices, DeeplyNestedFileIsRefused) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("pexora-simulated-" + std::to_string(::getpid()) + ".json");
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  std::ofstream(file) << R"({"phones":[{"serial":"s","extra":)" << deep << "}]}";
  EXPECT_THROW(make_simulated_services(file), std::invalid_argument);
  std::filesystem::remove(file);
}

// A long session with virtual phones: the record keeps the latest events and drops the oldest.
TEST_F(DeviceTest, EventRecordKeepsOnlyTheLatestEvents) {
  sim->add_phone(phone("p", "16.5"));
  set(52.5, 13.4);
  const auto first = sim->events("p");
  ASSERT_EQ(std::count(first.begin(), first.end(), "legacy_set"), 1);
  while (sim->counts("p").lockdowns_opened <= static_cast<int>(SimulatedServices::max_events))
    clear();
  const auto events = sim->events("p");
  EXPECT_EQ(events.size(), SimulatedServices::max_events);
  EXPECT_EQ(std::count(events.begin(), events.end(), "legacy_set"), 0);
  EXPECT_EQ(events.back(), "lockdown_close");
}

// Developer tunnels and connections that were closed and let go leave no state behind.
TEST_F(DeviceTest, ClosedTunnelsLeaveNoStateBehind) {
  sim->add_phone(phone("p", "17.4"));
  for (int i = 0; i < 3; ++i) {
    set(52.5, 13.4);
    clear();
  }
  EXPECT_EQ(open_objects("p"), 0);
  EXPECT_EQ(sim->states_held(), 0u);
}

}  // namespace
}  // namespace pexora::device
