// The simulated backend's description format and the example file.
#include <gtest/gtest.h>

#include "companion/device/simulated/simulated_services.hpp"

namespace pexora::device {
namespace {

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

}  // namespace
}  // namespace pexora::device
