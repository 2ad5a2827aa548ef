// The Windows engine (pexora-engine.exe from `make windows`) under Wine, driven from Linux: it
// starts, claims its port, keeps its files under the Windows user's APPDATA, answers the routes
// with virtual phones, reads Apple's service with a real `sc query`, and drives phones through
// the legacy real backend against the fake multiplexer on TCP, as Windows' multiplexer listens.
// The cases share one Wine prefix and so one APPDATA: Wine sets APPDATA from the prefix's user
// profile and never from the environment, so the engines of these cases run one at a time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "real/fake_usbmuxd.hpp"
#include "real/pair_identity.hpp"
#include "real/real_engine_suite.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"

namespace pexora::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::EngineProcess;
using testing::HttpResponse;
using testing::UserDirs;
using Env = std::map<std::string, std::optional<std::string>>;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

fs::path engine_exe() {
  return fs::path(env_or_empty("PEXORA_WINDOWS_OUT")) / "pexora-engine.exe";
}

// Why the engine cannot run under Wine here; empty when it can.
std::string missing_reason() {
  const std::string wine = env_or_empty("PEXORA_WINE");
  if (wine.empty() || ::access(wine.c_str(), X_OK) != 0)
    return "wine64 is not installed (make windows installs it)";
  if (!fs::exists(engine_exe()))
    return engine_exe().string() + " is missing: make windows builds it";
  if (!fs::exists(fs::path(env_or_empty("WINEPREFIX")) / "system.reg"))
    return "the Wine prefix " + env_or_empty("WINEPREFIX") + " was not made (the wine_prefix test)";
  return {};
}

// Wine's switches for every program the tests start in the prefix: no debug channels, and no
// offer to install Mono or Gecko.
Env wine_env(Env env) {
  env["WINEDEBUG"] = "-all";
  env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
  env["HOME"] = env_or_empty("HOME");  // Wine's own files stay where the prefix was made
  return env;
}

// "Z:<path>": a Linux path as the Windows engine names it (Wine maps / to drive Z:).
std::string windows_path(const fs::path& p) {
  return "Z:" + p.string();
}

// The Windows user's profile in the prefix (C:\users\<name>, the one that is not Public).
fs::path user_profile() {
  for (const auto& entry :
       fs::directory_iterator(fs::path(env_or_empty("WINEPREFIX")) / "drive_c" / "users")) {
    if (entry.is_directory() && entry.path().filename() != "Public") return entry.path();
  }
  return {};
}

// What the engine keeps under %APPDATA%\Pexora (its auth.json and companion.lock) and under
// %LOCALAPPDATA%\Pexora (its logs).
fs::path app_data() {
  return user_profile() / "AppData" / "Roaming" / "Pexora";
}
fs::path local_app_data() {
  return user_profile() / "AppData" / "Local" / "Pexora";
}

// Runs a Windows program of the prefix (such as sc) to its end; its exit status.
int run_in_wine(std::vector<std::string> args) {
  args.insert(args.begin(), env_or_empty("PEXORA_WINE"));
  UserDirs dirs;
  EngineProcess program(args, dirs, wine_env({}));
  return program.wait_exit(std::chrono::seconds(60));
}

// The engine under Wine on a port of its own; `env` adds to Wine's switches.
std::unique_ptr<EngineProcess> start_engine(const UserDirs& dirs, int port, Env env) {
  env["PEXORA_COMPANION_PORT"] = std::to_string(port);
  return std::make_unique<EngineProcess>(
      std::vector<std::string>{env_or_empty("PEXORA_WINE"), engine_exe().string()}, dirs,
      wine_env(std::move(env)));
}

#define PEXORA_SKIP_WITHOUT_WINE()                                                   \
  do {                                                                               \
    if (const std::string why = missing_reason(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

Json simulated_phone(const std::string& serial, const std::string& ios) {
  return {{"serial", serial},  {"name", "Phone " + serial.substr(0, 4)},
          {"iosVersion", ios}, {"productType", "iPhone15,2"},
          {"paired", true},    {"developerMode", true}};
}

// The engine with virtual phones: where it keeps its files, its port, the routes, and a second
// start on the same port finding it there.
TEST(WineEngine, StartsClaimsItsPortKeepsItsFilesInAppDataAndServesVirtualPhones) {
  PEXORA_SKIP_WITHOUT_WINE();
  fs::remove_all(app_data());
  fs::remove_all(local_app_data());
  UserDirs dirs;
  const fs::path phones = dirs.root.path() / "phones.json";
  testing::write_file(phones, Json{{"phones",
                                    {simulated_phone("00008110-001A2B3C4D5E801E", "17.4"),
                                     simulated_phone("00008030-000000000000002E", "16.7")}}}
                                  .dump());
  const int port = testing::free_port();
  auto engine = start_engine(dirs, port, {{"PEXORA_SIMULATED_DEVICES", windows_path(phones)}});
  ASSERT_TRUE(engine->wait_ready(port, std::chrono::seconds(60))) << engine->stderr_text();

  const Json lock = Json::parse(testing::read_file(app_data() / "companion.lock"));
  EXPECT_EQ(lock["port"], port) << lock.dump();
  EXPECT_EQ(lock["platform"], "win32") << lock.dump();  // the raw system name
  const std::string token =
      Json::parse(testing::read_file(app_data() / "auth.json"))["token"].get<std::string>();
  EXPECT_GE(token.size(), 32u);
  EXPECT_TRUE(fs::exists(local_app_data() / "logs" / "companion.log"));

  const Json status = testing::http_get(port, "/status").json();
  EXPECT_EQ(status["platform"], "windows") << status.dump();
  EXPECT_EQ(status["deviceCount"], 2) << status.dump();
  EXPECT_EQ(status["device"]["ready"], true) << status.dump();
  const Json devices = testing::http_get(port, "/devices").json();
  EXPECT_EQ(devices["platform"], "windows") << devices.dump();
  EXPECT_EQ(devices["deviceCount"], 2) << devices.dump();

  EXPECT_EQ(testing::http_post(port, "/location", R"({"latitude": 1.5, "longitude": 2.5})").status,
            401)
      << "no token";
  HttpResponse set =
      testing::http_post(port, "/location", R"({"latitude": 1.5, "longitude": 2.5})", token);
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.json()["simulated"]["latitude"], 1.5) << set.body;
  HttpResponse clear = testing::http_post(port, "/clear", std::nullopt, token);
  EXPECT_EQ(clear.status, 200) << clear.body;
  EXPECT_EQ(clear.json()["simulated"], nullptr) << clear.body;

  // A second engine on the same port finds the first one there and leaves.
  UserDirs second_dirs;
  auto second = start_engine(second_dirs, port, {});
  EXPECT_EQ(second->wait_exit(std::chrono::seconds(60)), 0) << second->stderr_text();
  EXPECT_TRUE(engine->running()) << engine->stderr_text();
  EXPECT_EQ(testing::http_get(port, "/status").status, 200);
}

// Apple's service as `sc query` reports it: missing, then present (stopped) once a stand-in
// is registered under the name the engine queries; the stand-in is deleted again.
TEST(WineEngine, AppleSupportRecordFollowsTheServiceRegistry) {
  PEXORA_SKIP_WITHOUT_WINE();
  constexpr const char* service = "Apple Mobile Device Service";
  run_in_wine({"sc", "delete", service});  // a stand-in a killed run left behind
  // Virtual phones (none): the record comes from sc all the same, and a status read does not
  // wait on a multiplexer that is not there.
  UserDirs dirs;
  const fs::path phones = dirs.root.path() / "phones.json";
  testing::write_file(phones, R"({"phones": []})");
  const int port = testing::free_port();
  auto engine = start_engine(dirs, port, {{"PEXORA_SIMULATED_DEVICES", windows_path(phones)}});
  ASSERT_TRUE(engine->wait_ready(port, std::chrono::seconds(60))) << engine->stderr_text();

  Json support = testing::http_get(port, "/status").json()["appleDeviceSupport"];
  EXPECT_EQ(support["status"], "missing") << support.dump();
  EXPECT_EQ(support["service"], "missing") << support.dump();
  EXPECT_EQ(support["code"], "APPLE_DEVICE_SUPPORT_MISSING") << support.dump();

  ASSERT_EQ(run_in_wine({"sc", "create", service, "binpath=", "C:\\windows\\system32\\cmd.exe"}),
            0);
  support = testing::http_get(port, "/status").json()["appleDeviceSupport"];
  EXPECT_EQ(run_in_wine({"sc", "delete", service}), 0);
  EXPECT_EQ(support["status"], "not_running") << support.dump();
  EXPECT_EQ(support["service"], "not_running") << support.dump();
  EXPECT_EQ(support["code"], "APPLE_DEVICE_SUPPORT_NOT_RUNNING") << support.dump();
}

// The legacy real backend (iOS 16) against the fake multiplexer on TCP, through the same checks
// the Linux engine passes.
class WineRealEngine : public RealEngineSuite {
 protected:
  static void SetUpTestSuite() {
    if (!missing_reason().empty()) return;
    std::signal(SIGPIPE, SIG_IGN);
    phone_identity();
    dirs_ = new UserDirs;
    auto mux = std::make_unique<FakeUsbmuxd>(FakeUsbmuxd::Tcp{});
    const int port = testing::free_port();
    auto engine = start_engine(
        *dirs_, port,
        {{"PEXORA_SIMULATED_DEVICES", std::nullopt}, {"USBMUXD_SOCKET_ADDRESS", mux->address()}});
    start_suite(port, std::move(mux), std::move(engine), app_data() / "auth.json");
  }

  static void TearDownTestSuite() {
    RealEngineSuite::TearDownTestSuite();
    delete dirs_;
    dirs_ = nullptr;
  }

  void SetUp() override {
    PEXORA_SKIP_WITHOUT_WINE();
    RealEngineSuite::SetUp();
  }

  void TearDown() override {
    if (engine_) RealEngineSuite::TearDown();
  }

  static inline UserDirs* dirs_ = nullptr;
};

TEST_F(WineRealEngine, StatusOfAPairedReadyPhone) {
  check_paired_ready_status();
}

TEST_F(WineRealEngine, PairingOutcomes) {
  check_pairing_outcomes();
}

TEST_F(WineRealEngine, SetAndClearOnIos16ReachThePhoneByteForByte) {
  check_set_and_clear_byte_for_byte();
}

}  // namespace
}  // namespace pexora::test
