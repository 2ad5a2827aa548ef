// The virtual phones' file edited while the engine runs, as a web-app developer's script would:
// a phone plugged in and pulled out in the middle of a drive, a trust dialog answered, Developer
// Mode turned off, a held connection dropped, and edits the engine must ignore.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "support/running_engine.hpp"

namespace pexora::testing {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kSerial = "00008110-001A2B3C4D5E801E";
constexpr const char* kDriveToken = "scripted-drive-1";
constexpr const char* kIgnored =
    "WARNING pexora.companion: Ignored the changed simulated devices file";

Json phone(Json extra = Json::object()) {
  Json p = {{"serial", kSerial},
            {"name", "Dev iPhone"},
            {"iosVersion", "17.4"},
            {"paired", true},
            {"developerMode", true}};
  p.update(extra);
  return p;
}

Json phones(std::vector<Json> list) {
  return {{"phones", list}};
}

// Saves as most editors do: a new file renamed over the old one.
void save(const RunningEngine& engine, const std::string& text) {
  const auto temporary = engine.phones_file().string() + ".new";
  write_file(temporary, text);
  std::filesystem::rename(temporary, engine.phones_file());
}
void save(const RunningEngine& engine, const Json& description) {
  save(engine, description.dump(2));
}

// The engine applies an edit within a few of its checks; the deadline leaves room for slow
// (sanitizer) builds. The wait ends as soon as the condition holds.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

int device_count(const RunningEngine& engine) {
  return engine.send("GET", "/devices").json()["deviceCount"].get<int>();
}

HttpResponse drive_point(const RunningEngine& engine, double latitude, bool reopen) {
  return engine.post(
      "/drive/location",
      Json{{"latitude", latitude}, {"longitude", 13.4}, {"token", kDriveToken}, {"reopen", reopen}}
          .dump());
}

std::string error_code(const HttpResponse& reply) {
  const Json error = reply.json()["error"];
  return error.is_null() ? "" : error["code"].get<std::string>();
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ScriptedPhones, PlugInAndPullOutMidDrive) {
  RunningEngine engine(phones({}));
  EXPECT_EQ(device_count(engine), 0);

  save(engine, phones({phone()}));
  ASSERT_TRUE(eventually([&] { return device_count(engine) == 1; }));
  EXPECT_EQ(engine.send("GET", "/devices").json()["devices"][0]["udid"], kSerial);

  auto first = drive_point(engine, 52.50, true);
  ASSERT_EQ(first.status, 200) << first.body;
  auto moved = drive_point(engine, 52.51, false);
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json()["simulated"]["latitude"], 52.51);

  // Pulled out: no phone to drive.
  save(engine, phones({}));
  ASSERT_TRUE(eventually([&] { return device_count(engine) == 0; }));
  EXPECT_EQ(error_code(drive_point(engine, 52.52, false)), "no_device");

  // Plugged in again: its connection died with the cable, so the drive must reopen.
  save(engine, phones({phone()}));
  ASSERT_TRUE(eventually([&] { return device_count(engine) == 1; }));
  auto lost = drive_point(engine, 52.53, false);
  EXPECT_EQ(lost.status, 409);
  EXPECT_EQ(error_code(lost), "session_lost");
  EXPECT_EQ(lost.json()["error"]["message"],
            "The simulated location stopped because the developer connection closed.");
  auto reopened = drive_point(engine, 52.54, true);
  ASSERT_EQ(reopened.status, 200) << reopened.body;
  EXPECT_EQ(reopened.json()["simulated"]["latitude"], 52.54);
  EXPECT_EQ(drive_point(engine, 52.55, false).status, 200);

  // The phone drops its developer connection while it stays plugged in.
  save(engine, phones({phone({{"connectionDrops", 1}})}));
  ASSERT_TRUE(
      eventually([&] { return error_code(engine.send("GET", "/status")) == "device_error"; }));
  EXPECT_EQ(device_count(engine), 1);
  EXPECT_EQ(error_code(drive_point(engine, 52.56, false)), "session_lost");
  EXPECT_EQ(drive_point(engine, 52.57, true).status, 200);
  EXPECT_EQ(engine.post("/drive/clear", Json{{"token", kDriveToken}}.dump()).status, 200);
}

TEST(ScriptedPhones, TrustDialogAnsweredThenDeveloperModeTurnedOff) {
  RunningEngine engine(phones({phone({{"paired", false}, {"trustDialog", "pending"}})}));
  auto pending = engine.post("/pair", std::nullopt);
  EXPECT_EQ(pending.status, 409);
  EXPECT_EQ(error_code(pending), "pairing_pending");

  // The user taps Trust: the next pairing succeeds.
  save(engine, phones({phone({{"paired", false}, {"trustDialog", "accept"}})}));
  HttpResponse paired;
  ASSERT_TRUE(eventually([&] {
    paired = engine.post("/pair", std::nullopt);
    return paired.status == 200;
  })) << paired.body;
  EXPECT_EQ(paired.json()["device"]["paired"], true);

  // Developer Mode off; the file still says "paired": false, unchanged, so the phone stays
  // paired as a real one would.
  save(engine,
       phones({phone({{"paired", false}, {"trustDialog", "accept"}, {"developerMode", false}})}));
  HttpResponse status;
  ASSERT_TRUE(eventually([&] {
    status = engine.send("GET", "/status");
    return error_code(status) == "developer_mode_off";
  })) << status.body;
  EXPECT_EQ(status.json()["device"]["paired"], true);
  EXPECT_EQ(status.json()["device"]["ready"], false);
}

TEST(ScriptedPhones, BadEditsAreLoggedAndTheLastGoodDescriptionStays) {
  RunningEngine engine(phones({phone()}));
  std::string too_big = phones({phone({{"name", "Big"}})}).dump();
  too_big.append(1024 * 1024 + 1 - too_big.size(), ' ');  // one byte over the limit
  const std::vector<std::pair<std::string, std::string>> edits = {
      {"not JSON", R"({"phones": [)"},
      {"a misspelt operation", phones({phone({{"faults", {{"chanel_set", "layer"}}}})}).dump()},
      {"a phone without a serial", R"({"phones": [{"name": "Nameless"}]})"},
      {"too big", too_big},
  };
  for (const auto& [what, text] : edits) {
    SCOPED_TRACE(what);
    const std::size_t warnings = count_of(engine.process->stderr_text(), kIgnored);
    save(engine, text);
    ASSERT_TRUE(
        eventually([&] { return count_of(engine.process->stderr_text(), kIgnored) > warnings; }));
    const Json devices = engine.send("GET", "/devices").json();
    EXPECT_EQ(devices["deviceCount"], 1);
    EXPECT_EQ(devices["devices"][0]["name"], "Dev iPhone");
  }

  // A file missing for a while (deleted, or between the steps of a save) unplugs nothing.
  std::filesystem::remove(engine.phones_file());
  ASSERT_TRUE(eventually([&] {
    return engine.process->stderr_text().find("is missing; the phones stay as they are") !=
           std::string::npos;
  }));
  EXPECT_EQ(device_count(engine), 1);

  // The next good edit, written in place, applies.
  write_file(engine.phones_file(), phones({phone({{"name", "Renamed"}})}).dump());
  ASSERT_TRUE(eventually(
      [&] { return engine.send("GET", "/devices").json()["devices"][0]["name"] == "Renamed"; }));
}

}  // namespace
}  // namespace pexora::testing
