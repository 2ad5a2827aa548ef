#include "companion/apple_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "companion/apple_support_internal.hpp"
#include "pexora/config.hpp"
#include "support.hpp"

namespace pexora {
namespace {

using namespace apple_support;
using namespace std::chrono_literals;

const std::string kRunning = R"(
SERVICE_NAME: Apple Mobile Device Service
        TYPE               : 10  WIN32_OWN_PROCESS
        STATE              : 4  RUNNING
                                (STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)
        WIN32_EXIT_CODE    : 0  (0x0)
        SERVICE_EXIT_CODE  : 0  (0x0)
        CHECKPOINT         : 0x0
        WAIT_HINT          : 0x0
)";
std::string with_state(const std::string& state) {
  std::string s = kRunning;
  s.replace(s.find("4  RUNNING"), 10, state);
  return s;
}
const std::string kNotInstalled =
    "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\n\n"
    "The specified service does not exist as an installed service.\n\n";

TEST(ServiceQuery, StateTable) {
  struct Case {
    const char* name;
    ProgramResult run;
    const char* state;
  };
  const std::vector<Case> cases = {
      {"running", {true, false, 0, kRunning}, "available"},
      {"running_lower_case", {true, false, 0, "state : 4 running"}, "available"},
      {"not_installed", {true, false, 1060, kNotInstalled}, "missing"},
      {"failed_exit_0",
       {true, false, 0, "[SC] OpenSCManager FAILED 5:\nAccess is denied."},
       "missing"},
      {"1060_exit_0", {true, false, 0, "error 1060"}, "missing"},
      {"nonzero_exit_running_text", {true, false, 2, kRunning}, "missing"},
      {"stopped", {true, false, 0, with_state("1  STOPPED")}, "not_running"},
      {"stop_pending", {true, false, 0, with_state("3  STOP_PENDING")}, "not_running"},
      {"start_pending", {true, false, 0, with_state("2  START_PENDING")}, "not_running"},
      {"paused", {true, false, 0, with_state("7  PAUSED")}, "unknown"},
      {"empty", {true, false, 0, ""}, "unknown"},
      {"not_started", {false, false, -1, ""}, "error"},
      {"timed_out", {true, true, -1, kRunning}, "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(_service_state_from_query(c.run), c.state) << c.name;
}

TEST(ServiceQuery, RunsScQueryWithFiveSeconds) {
  std::vector<std::string> argv;
  std::chrono::milliseconds limit{};
  const auto state =
      _windows_service_state("Apple Mobile Device Service", [&](const auto& a, auto l) {
        argv = a;
        limit = l;
        return ProgramResult{true, false, 0, with_state("1  STOPPED")};
      });
  EXPECT_EQ(state, "not_running");
  EXPECT_EQ(argv, (std::vector<std::string>{"sc", "query", "Apple Mobile Device Service"}));
  EXPECT_EQ(limit, 5s);
  // Where "sc" does not exist the query fails as a whole.
  EXPECT_EQ(_windows_service_state("Apple Mobile Device Service"), "error");
}

std::string guidance(bool store_note) {
  return "Install Apple Mobile Device Support from the classic iTunes for Windows installer at " +
         std::string(config::apple_support_download_url) +
         (store_note ? " (not the Microsoft Store Apple Devices app), then reopen Pexora Companion."
                     : ", then reopen Pexora Companion.");
}

TEST(SupportRecord, WindowsDecisionTable) {
  const Json null;
  const std::string missing_msg = "Apple's iPhone driver is required to connect your device.";
  const std::string error_msg = "Could not verify Apple iPhone support on this PC.";
  const std::string error_guide =
      "Reconnect your iPhone and try again. If this continues, reinstall Apple Mobile Device "
      "Support.";
  struct Case {
    const char* state;
    bool probe;
    Json expected;
  };
  auto rec = [](const char* status, Json code, std::string message, Json guide, const char* state,
                bool reachable) {
    return Json{{"status", status},  {"code", code},     {"message", message},
                {"guidance", guide}, {"service", state}, {"usbmuxReachable", reachable}};
  };
  const std::string not_running_guide =
      "Open Services, start “Apple Mobile Device Service”, or reboot your PC, then reconnect your "
      "iPhone.";
  const std::vector<Case> cases = {
      {"available", true,
       rec("available", null, "Apple Mobile Device Service is running.", null, "available", true)},
      {"missing", true,
       rec("missing", "APPLE_DEVICE_SUPPORT_MISSING", missing_msg, guidance(true), "missing",
           true)},
      {"missing", false,
       rec("missing", "APPLE_DEVICE_SUPPORT_MISSING", missing_msg, guidance(true), "missing",
           false)},
      {"not_running", true,
       rec("not_running", "APPLE_DEVICE_SUPPORT_NOT_RUNNING",
           "Apple Mobile Device Service is installed but not running.", not_running_guide,
           "not_running", true)},
      {"not_running", false,
       rec("not_running", "APPLE_DEVICE_SUPPORT_NOT_RUNNING",
           "Apple Mobile Device Service is installed but not running.", not_running_guide,
           "not_running", false)},
      {"available", false,
       rec("missing", "APPLE_DEVICE_SUPPORT_MISSING", missing_msg, guidance(false), "available",
           false)},
      {"error", false,
       rec("missing", "APPLE_DEVICE_SUPPORT_MISSING", missing_msg, guidance(false), "error",
           false)},
      {"unknown", false,
       rec("missing", "APPLE_DEVICE_SUPPORT_MISSING", missing_msg, guidance(false), "unknown",
           false)},
      {"error", true,
       rec("error", "APPLE_DEVICE_SUPPORT_ERROR", error_msg, error_guide, "error", true)},
      {"unknown", true,
       rec("error", "APPLE_DEVICE_SUPPORT_ERROR", error_msg, error_guide, "unknown", true)},
  };
  for (const auto& c : cases) {
    const Json got = _windows_record(c.state, c.probe);
    EXPECT_EQ(got.dump(), c.expected.dump()) << c.state << " / " << c.probe;  // order too
  }
}

TEST(SupportRecord, MissingSupportErrorTable) {
  EXPECT_FALSE(missing_support_error(_unprobed_record(SystemKind::macos)));
  EXPECT_FALSE(missing_support_error(_unprobed_record(SystemKind::other)));
  EXPECT_FALSE(missing_support_error(_windows_record("available", true)));

  const auto missing = missing_support_error(_windows_record("missing", false));
  ASSERT_TRUE(missing);
  EXPECT_EQ(
      missing->dump(),
      R"({"code":"APPLE_DEVICE_SUPPORT_MISSING","message":"Apple's iPhone driver is required to connect your device."})");
  EXPECT_EQ((*missing_support_error(_windows_record("not_running", true)))["code"],
            "APPLE_DEVICE_SUPPORT_NOT_RUNNING");
  EXPECT_EQ((*missing_support_error(_windows_record("unknown", true)))["code"],
            "APPLE_DEVICE_SUPPORT_ERROR");

  // A record without code or message gets the defaults.
  const Json bare = {{"status", "error"}, {"code", nullptr}, {"message", nullptr}};
  EXPECT_EQ(
      missing_support_error(bare)->dump(),
      R"({"code":"APPLE_DEVICE_SUPPORT_MISSING","message":"Apple's iPhone driver is required to connect your device."})");
}

// Runs the reading on an io_context thread and reports which threads did the blocking work.
struct Reading {
  Json record;
  std::thread::id io_thread;
  std::vector<std::thread::id> work_threads;
  std::vector<std::string> probed;
};

Reading read_on_io(WorkerPool& pool, SystemKind kind, ProgramResult query, bool probe) {
  Reading out;
  std::mutex m;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        out.io_thread = std::this_thread::get_id();
        out.record = co_await _read_apple_device_support(
            pool, kind,
            [&](const std::vector<std::string>&, std::chrono::milliseconds) {
              std::lock_guard g(m);
              out.work_threads.push_back(std::this_thread::get_id());
              return query;
            },
            [&](const std::string& host, int port, double timeout) {
              std::lock_guard g(m);
              out.work_threads.push_back(std::this_thread::get_id());
              out.probed.push_back(host + ":" + std::to_string(port) + "/" +
                                   std::to_string(timeout));
              return probe;
            });
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run_for(60s);
  return out;
}

TEST(SupportReading, MacosAndOtherAnswerWithoutProbingOrThePool) {
  WorkerPool stopped(1);
  stopped.stop();  // anything posted to it would never run
  const auto mac = read_on_io(stopped, SystemKind::macos, {}, false);
  EXPECT_EQ(
      mac.record.dump(),
      R"({"status":"available","code":null,"message":"macOS provides built-in iPhone USB support.","guidance":null,"service":null,"usbmuxReachable":true})");
  const auto other = read_on_io(stopped, SystemKind::other, {}, false);
  EXPECT_EQ(
      other.record.dump(),
      R"({"status":"unknown","code":null,"message":"Apple device support detection is limited on this platform.","guidance":null,"service":null,"usbmuxReachable":null})");
  EXPECT_TRUE(mac.work_threads.empty());
  EXPECT_TRUE(other.work_threads.empty());
}

TEST(SupportReading, WindowsQueriesAndProbesOffTheIoThread) {
  WorkerPool pool(2);
  const auto r = read_on_io(pool, SystemKind::windows, {true, false, 0, kRunning}, false);
  EXPECT_EQ(r.record["status"], "missing");
  EXPECT_EQ(r.record["service"], "available");
  EXPECT_EQ(r.record["usbmuxReachable"], false);
  EXPECT_EQ(r.record["guidance"], guidance(false));
  ASSERT_EQ(r.work_threads.size(), 2u);  // both always run
  for (const auto& id : r.work_threads) EXPECT_NE(id, r.io_thread);
  EXPECT_EQ(r.probed, (std::vector<std::string>{"127.0.0.1:27015/0.750000"}));

  const auto stopped =
      read_on_io(pool, SystemKind::windows, {true, false, 0, with_state("1  STOPPED")}, true);
  EXPECT_EQ(missing_support_error(stopped.record)->value("code", ""),
            "APPLE_DEVICE_SUPPORT_NOT_RUNNING");
}

TEST(SupportReading, ProbeTcp) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  EXPECT_TRUE(_probe_tcp("127.0.0.1", port));
  acceptor.close();
  EXPECT_FALSE(_probe_tcp("127.0.0.1", port, 0.5));
  EXPECT_FALSE(_probe_tcp("not an address", 80));
}

}  // namespace
}  // namespace pexora
