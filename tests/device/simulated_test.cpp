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
      {{"phones", {{{"serial", "s"}, {"faults", {{"chanel_set", "layer"}}}}}}},
      {{"phones",
        {{{"serial", "s"}, {"faults", {{"connect", {{"condition", "layer"}, {"text", 1}}}}}}}}},
      {{"faults", {{"connect", "os_io"}}}},
      {{"phones", {{{"serial", "s"}, {"delaysMs", {{"chanel_set", 10}}}}}}},
      {{"phones", {{{"serial", "s"}, {"delaysMs", {{"channel_set", -1}}}}}}},
      {{"phones", {{{"serial", "s"}, {"delaysMs", {{"channel_set", 1.5}}}}}}},
      {{"phones",
        {{{"serial", "s"}, {"delaysMs", {{"channel_set", SimulatedServices::kMaxDelayMs + 1}}}}}}},
      {{"phones", {{{"serial", "s"}, {"latencyMs", 1e300}}}}},
      {{"phones", {{{"serial", "s"}, {"connectionDrops", "1"}}}}},
      {{"phones", {{{"serial", "s"}}, {{"serial", "s"}}}}},
  };
  SimulatedServices sim(nlohmann::json{{"phones", {phone("kept")}}});
  for (const auto& d : bad) {
    EXPECT_THROW(SimulatedServices{d}, std::invalid_argument) << d.dump();
    // A running engine's bad edit changes nothing.
    EXPECT_THROW(sim.apply_description(d), std::invalid_argument) << d.dump();
    ASSERT_EQ(sim.list_devices().size(), 1u);
    EXPECT_EQ(sim.list_devices().front().serial, "kept");
  }
  // The limits themselves are allowed.
  EXPECT_NO_THROW(SimulatedServices(nlohmann::json{
      {"phones",
       {{{"serial", "s"},
         {"latencyMs", SimulatedServices::kMaxDelayMs},
         {"delaysMs", {{"channel_set", SimulatedServices::kMaxDelayMs}, {"pair", 0}}}}}}}));
}

// The operations that the format's description lists are exactly those a phone's faults and
// delays may name.
TEST(SimulatedServices, EveryDocumentedOperationCanFailAndWait) {
  const char* src = std::getenv("PEXORA_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::ifstream in(std::filesystem::path(src) /
                   "engine/companion/device/simulated/simulated_services.hpp");
  std::string doc;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("//", 0) == 0) doc += line.substr(2);
  }
  const auto from = doc.find("other keys are refused):");
  const auto to = doc.find(". The description's own");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  std::vector<std::string> operations;
  std::string name;
  for (char c : doc.substr(from + 24, to - from - 24) + ",") {
    if (c == ',') {
      operations.push_back(name);
      name.clear();
    } else if (c != ' ') {
      name += c;
    }
  }
  ASSERT_EQ(operations.size(), 22u);
  for (const auto& op : operations) {
    SCOPED_TRACE(op);
    EXPECT_NO_THROW(SimulatedServices(nlohmann::json{
        {"phones", {{{"serial", "s"}, {"faults", {{op, "layer"}}}, {"delaysMs", {{op, 1}}}}}}}));
  }
}

// A file is read up to its limit: one byte more is refused before it is parsed.
TEST(SimulatedServices, FileSizeIsBounded) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("pexora-simulated-size-" + std::to_string(::getpid()) + ".json");
  std::string text = R"({"phones": [{"serial": "s"}]})";
  text.append(SimulatedServices::kMaxDescriptionBytes - text.size(), ' ');
  std::ofstream(file, std::ios::binary) << text;
  EXPECT_EQ(make_simulated_services(file)->list_devices().size(), 1u);
  std::ofstream(file, std::ios::binary) << text << ' ';
  EXPECT_THROW(make_simulated_services(file), std::invalid_argument);
  std::filesystem::remove(file);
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

// Every bad file is refused the same way, with a sentence that names the file and what is wrong.
TEST(SimulatedServices, EveryBadFileIsRefusedWithASentenceOfItsOwn) {
  const struct {
    std::string text;
    const char* says;
  } cases[] = {
      {R"({"phones": [)", "The simulated devices file f.json is not JSON: parse error at line 1"},
      // found by fuzz_simulated_devices from a fresh seed
      {R"({"phones": [], "x": 4e81234567})",
       "The simulated devices file f.json holds a number too large to read (number overflow "
       "parsing '4e81234567'); write a smaller one."},
      {R"({"phones": [{"serial": "s", "latencyMs": 1e400}]})", "holds a number too large"},
      {std::string(100, '[') + std::string(100, ']'), "nests deeper than"},
  };
  for (const auto& c : cases) {
    try {
      parse_simulated_devices(c.text, "f.json");
      ADD_FAILURE() << c.text << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

// A long session with virtual phones: the record keeps the latest events and drops the oldest.
TEST_F(DeviceTest, EventRecordKeepsOnlyTheLatestEvents) {
  sim->add_phone(phone("p", "16.5"));
  set(52.5, 13.4);
  const auto first = sim->events("p");
  ASSERT_EQ(std::count(first.begin(), first.end(), "legacy_set"), 1);
  while (sim->counts("p").lockdowns_opened <= static_cast<int>(SimulatedServices::kMaxEvents))
    clear();
  const auto events = sim->events("p");
  EXPECT_EQ(events.size(), SimulatedServices::kMaxEvents);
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

// A new description changes the phones as real ones change: what a phone did by itself stays
// unless the description changes that member, a phone left out is unplugged and comes back
// listed after the others, and a change of connectionDrops ends the held connection.
TEST_F(DeviceTest, NewDescriptionsChangePhonesAsRealOnesChange) {
  const auto unpaired = phone("p", "17.4", {{"paired", false}});
  sim->apply_description({{"phones", {unpaired, phone("q")}}});
  sim->connect("p", true, 45.0)->close();  // pairs it
  sim->apply_description(
      {{"phones", {phone("p", "17.4", {{"paired", false}, {"name", "New"}}), phone("q")}}});
  EXPECT_TRUE(sim->paired("p"));
  EXPECT_EQ(status("p")["device"]["name"], "New");
  sim->apply_description({{"phones", {phone("p", "17.4", {{"name", "New"}}), phone("q")}}});
  sim->apply_description({{"phones", {phone("p", "17.4", {{"paired", false}}), phone("q")}}});
  EXPECT_FALSE(sim->paired("p"));

  // Held simulation on q; q pulled out and plugged in again.
  set(52.5, 13.4, "q");
  ASSERT_TRUE(sim->location("q"));
  sim->apply_description({{"phones", {phone("p")}}});
  EXPECT_FALSE(sim->location("q"));
  ASSERT_EQ(sim->list_devices().size(), 1u);
  sim->apply_description({{"phones", {phone("p"), phone("q")}}});
  const auto listed = sim->list_devices();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].serial, "q");
  EXPECT_EQ(status("q")["simulated"], nullptr);

  // A held simulation on a phone that stays plugged in dies when its connections drop.
  set(52.5, 13.4, "q");
  sim->apply_description({{"phones", {phone("p"), phone("q", "17.4", {{"connectionDrops", 0}})}}});
  EXPECT_TRUE(sim->location("q"));  // a new member, not a change: nothing dropped
  sim->apply_description({{"phones", {phone("p"), phone("q", "17.4", {{"connectionDrops", 1}})}}});
  EXPECT_FALSE(sim->location("q"));
  EXPECT_EQ(status("q")["error"]["code"], "device_error");
}

}  // namespace
}  // namespace pexora::device
