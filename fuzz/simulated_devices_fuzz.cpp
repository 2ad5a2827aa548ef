// The development mode's file of virtual phones: its text parsed with the engine's bounds, the
// description applied to a fresh set of phones and, as an edit, to a running one. A description
// is either refused whole, leaving the running phones as they were, or applied.
#include <stdexcept>
#include <string>

#include "companion/device/simulated/simulated_services.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pexora::device::SimulatedServices;
  nlohmann::json description;
  try {
    description = pexora::device::parse_simulated_devices(pexora::fuzz::text_of(data, size), "in");
  } catch (const std::invalid_argument&) {
    return 0;
  }
  SimulatedServices running(nlohmann::json{
      {"phones", {{{"serial", "running"}, {"iosVersion", "17.4"}, {"paired", false}}}}});
  running.connect("running", true, 45.0)->close();
  bool accepted = true;
  try {
    SimulatedServices fresh(description);
    try {
      fresh.list_devices();
    } catch (const pexora::device::ServiceError&) {
      // an injected fault of the listing
    }
  } catch (const std::invalid_argument&) {
    accepted = false;
  }
  try {
    running.apply_description(description);
    PEXORA_FUZZ_CHECK(accepted);
  } catch (const std::invalid_argument&) {
    PEXORA_FUZZ_CHECK(!accepted);
    const auto devices = running.list_devices();
    PEXORA_FUZZ_CHECK(devices.size() == 1 && devices.front().serial == "running");
    PEXORA_FUZZ_CHECK(running.paired("running"));
  }
  return 0;
}
