/*
 * Checks how the state of Apple's device support is worked out, from the text of a service query
 * up to the error that a reply finally carries. The first tests feed plain functions in a chain:
 * query result to state word, state word and probe answer to record, record to error. The reading
 * tests run the whole coroutine through read_on_io, which puts fakes in place of the query and
 * both probes and notes the thread each one ran on. The probe tests instead open real loopback and
 * Unix sockets. Records are mostly compared as dumped text, so the order of members counts as well
 * as their values.
 */
#include "companion/apple_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <map>
#include <thread>

#include "companion/apple_support_internal.hpp"
#include "pexora/config.hpp"
#include "support.hpp"

namespace pexora {
namespace {

using namespace apple_support;
using namespace std::chrono_literals;

const std::string kRunning = R"(
kSERVICENAME: Apple Mobile Device Service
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
  // The 10 is the length of "4  RUNNING": one digit, two spaces and seven letters. The search text
  // must match kRunning exactly, double space included; otherwise find returns npos and replace
  // throws std::out_of_range. With "1  STOPPED" only the STATE line changes and the exit code
  // lines stay as they are.
  s.replace(s.find("4  RUNNING"), 10, state);
  return s;
}
const std::string kNotInstalled =
    "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\n\n"
    "The specified service does not exist as an installed service.\n\n";

// Maps the outcome of one program run to a state word. Whether the program started and finished in
// time is judged first, then its exit code and failure text, and only then the STATE line.
TEST(ServiceQuery, StateTable) {
  struct Case {
    const char* name;
    // The members are, in order: started, timed out, exit code, output. The last two rows below
    // show the first two flags at work.
    ProgramResult run;
    const char* state;
  };
  // Several rows hold conflicting signs to fix which one wins. "timed_out" carries the RUNNING
  // text and is still "error"; "nonzero_exit_running_text" has it too, but exit code 2 makes it
  // "missing". In the other direction, exit code 0 does not help when the output speaks of FAILED
  // or 1060. A pending start or stop counts as "not_running", while a paused service or empty
  // output is "unknown".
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
  // The passed-in runner takes the place of starting a program: it records what it was asked to
  // run and answers with a stopped service. The resulting "not_running" shows that its output
  // really went through the state parser.
  const auto state =
      _windows_service_state("Apple Mobile Device Service", [&](const auto& a, auto l) {
        argv = a;
        limit = l;
        return ProgramResult{true, false, 0, with_state("1  STOPPED")};
      });
  EXPECT_EQ(state, "not_running");
  EXPECT_EQ(argv, (std::vector<std::string>{"sc", "query", "Apple Mobile Device Service"}));
  // The limit arrives in milliseconds; chrono converts before comparing, so 5000 ms equals 5s.
  EXPECT_EQ(limit, 5s);
  // Where "sc" does not exist the query fails as a whole.
  EXPECT_EQ(_windows_service_state("Apple Mobile Device Service"), "error");
}

// The expected install guidance. The Store note belongs to the case where the query itself found
// no service; the shorter form is for the cases where only the failed probe leads to "missing".
std::string guidance(bool store_note) {
  return "Install Apple Mobile Device Support from the classic iTunes for Windows installer at " +
         std::string(config::apple_support_download_url) +
         (store_note ? " (not the Microsoft Store Apple Devices app), then reopen Pexora Companion."
                     : ", then reopen Pexora Companion.");
}

// Covers all ten pairs of five service states and two probe answers. "missing" and "not_running"
// decide the record alone, and the probe only fills usbmuxReachable. For the other states the
// probe decides: when it fails, the status is "missing" even if the service is "available"; when
// it succeeds, "available" stays so, and "error" and "unknown" both become "error".
TEST(SupportRecord, WindowsDecisionTable) {
  // A default-constructed Json is null, which is how a record says that it has no code or no
  // guidance.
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
  // Builds a record with its members in the order the dump must show. The state is passed
  // separately from the status because "service" keeps the raw query state: "available" with a
  // failed probe gives status "missing" but service "available".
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

// An error comes only from a status that reports a problem. The first three records have the
// statuses "available", "unknown" and "available", and none of them yields one.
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
  // The status alone makes this an error. The defaults are those of missing support, even though
  // the status here is "error", so a caller gets a code and a message in either case.
  EXPECT_EQ(
      missing_support_error(bare)->dump(),
      R"({"code":"APPLE_DEVICE_SUPPORT_MISSING","message":"Apple's iPhone driver is required to connect your device."})");
}

// Runs the reading on an io_context thread and reports which threads did the blocking work.
struct Reading {
  Json record;
  // The thread that runs the io_context, which in read_on_io is the test's own thread. Blocking
  // work must not show up under this id.
  std::thread::id io_thread;
  // One entry for each call of a fake, so the size counts the blocking steps, and an empty list
  // means that nothing was queried or probed.
  std::vector<std::thread::id> work_threads;
  // Each entry reads address, slash, timeout in seconds. std::to_string prints six decimals, so
  // 0.75 appears as "0.750000".
  std::vector<std::string> probed;
};

// A system of the kind; "other" stands for a system that is neither of the three.
System system_of(SystemKind kind, std::map<std::string, std::string> env = {}) {
  System s = testing::fake_system(kind, "/home/ann", std::move(env));
  // Linux has the same SystemKind, so only raw_id tells the two apart. Without this line the
  // reading would take the Linux path and probe the multiplexer.
  if (kind == SystemKind::other) s.raw_id = "freebsd";
  return s;
}
// Keeps the raw_id that fake_system sets for this kind, and that is what leads the reading to the
// multiplexer probe.
System linux_system(std::map<std::string, std::string> env = {}) {
  return testing::fake_system(SystemKind::other, "/home/ann", std::move(env));
}

// Runs one reading to its end with canned answers: "query" for the service query, "probe" for the
// TCP probe, and "usbmux_unreachable" for the multiplexer probe, where nullopt means that it can
// be reached. A test can pass answers that its system should never ask for and then check that
// they left no trace in the record.
Reading read_on_io(WorkerPool& pool, const System& sys, ProgramResult query, bool probe,
                   std::optional<std::string> usbmux_unreachable = std::nullopt) {
  Reading out;
  // With two workers in the pool the query and the probe can run at the same moment, and both
  // append to the same vectors.
  std::mutex m;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        out.io_thread = std::this_thread::get_id();
        out.record = co_await _read_apple_device_support(
            pool, sys,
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
            },
            [&](const usbmux::Address& where, double timeout) {
              std::lock_guard g(m);
              out.work_threads.push_back(std::this_thread::get_id());
              out.probed.push_back(where.text() + "/" + std::to_string(timeout));
              return usbmux_unreachable;
            });
      },
      [](std::exception_ptr e) {
        // An exception thrown by the coroutine is passed on here, so it leaves run_for and fails
        // the test instead of leaving an empty record behind.
        if (e) std::rethrow_exception(e);
      });
  // run_for returns as soon as the io_context has no work left. The 60 seconds only limit a
  // reading that hangs, for example one that wrongly waits for a stopped pool.
  io.run_for(60s);
  return out;
}

TEST(SupportReading, MacosAndOtherAnswerWithoutProbingOrThePool) {
  WorkerPool stopped(1);
  stopped.stop();  // anything posted to it would never run
  // The canned probe answer is false, yet the macOS record below says that usbmux is reachable:
  // the value is fixed for that system and not measured.
  const auto mac = read_on_io(stopped, system_of(SystemKind::macos), {}, false);
  EXPECT_EQ(
      mac.record.dump(),
      R"({"status":"available","code":null,"message":"macOS provides built-in iPhone USB support.","guidance":null,"service":null,"usbmuxReachable":true})");
  // Here usbmuxReachable is null rather than false, which keeps "not looked at" apart from "looked
  // and failed".
  const auto other = read_on_io(stopped, system_of(SystemKind::other), {}, false);
  EXPECT_EQ(
      other.record.dump(),
      R"({"status":"unknown","code":null,"message":"Apple device support detection is limited on this platform.","guidance":null,"service":null,"usbmuxReachable":null})");
  EXPECT_TRUE(mac.work_threads.empty());
  EXPECT_TRUE(other.work_threads.empty());
}

// The service runs but the port does not answer, so the state and the status differ. This is the
// row "available", false of the decision table, now reached through the coroutine.
TEST(SupportReading, WindowsQueriesAndProbesOffTheIoThread) {
  WorkerPool pool(2);
  const auto r =
      read_on_io(pool, system_of(SystemKind::windows), {true, false, 0, kRunning}, false);
  EXPECT_EQ(r.record["status"], "missing");
  EXPECT_EQ(r.record["service"], "available");
  EXPECT_EQ(r.record["usbmuxReachable"], false);
  EXPECT_EQ(r.record["guidance"], guidance(false));
  ASSERT_EQ(r.work_threads.size(), 2u);  // both always run
  // The two ids may be equal, since one worker can take both jobs; what matters is that neither is
  // the io thread.
  for (const auto& id : r.work_threads) EXPECT_NE(id, r.io_thread);
  EXPECT_EQ(r.probed, (std::vector<std::string>{"127.0.0.1:27015/0.750000"}));

  // The port answers this time, but a stopped service decides the record alone, so the error is
  // still "not running".
  const auto stopped = read_on_io(pool, system_of(SystemKind::windows),
                                  {true, false, 0, with_state("1  STOPPED")}, true);
  EXPECT_EQ(missing_support_error(stopped.record)->value("code", ""),
            "APPLE_DEVICE_SUPPORT_NOT_RUNNING");
}

TEST(SupportReading, ProbeTcp) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back below. No accept call is needed:
  // the system completes a connection to a listening socket by itself.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  EXPECT_TRUE(_probe_tcp("127.0.0.1", port));
  // Once the acceptor is closed nothing listens on that port, and the same probe must now fail.
  acceptor.close();
  EXPECT_FALSE(_probe_tcp("127.0.0.1", port, 0.5));
  // Text that is no address gives false; the probe does not throw for it.
  EXPECT_FALSE(_probe_tcp("not an address", 80));
}

// USBMUXD_SOCKET_ADDRESS as libusbmuxd reads it: "UNIX:<path>", "<host>:<port>", else the default.
TEST(UsbmuxAddress, ReadLikeLibusbmuxd) {
  struct Case {
    // nullopt stands for an unset variable. It is kept apart from the empty string, though both
    // lead to the default address.
    std::optional<std::string> value;
    const char* text;
    bool tcp;
  };
  // A value that cannot be used falls back to the default socket without an error. Ports 0 and
  // 65536 lie just outside the valid range, "80x" has text after the number, and ":27015" lacks a
  // host. The last row builds a path of kMaxAddressLength + 1 characters, the leading slash
  // included, which is too long.
  const std::vector<Case> cases = {
      {std::nullopt, "/var/run/usbmuxd", false},
      {"", "/var/run/usbmuxd", false},
      {"UNIX:/tmp/mux.sock", "/tmp/mux.sock", false},
      {"UNIX:", "/var/run/usbmuxd", false},
      {"127.0.0.1:27015", "127.0.0.1:27015", true},
      {"localhost:5000", "localhost:5000", true},
      {"[::1]:27015", "[::1]:27015", true},
      {"/tmp/mux.sock", "/var/run/usbmuxd", false},  // a bare path is no form libusbmuxd knows
      {":27015", "/var/run/usbmuxd", false},
      {"host:0", "/var/run/usbmuxd", false},
      {"host:65536", "/var/run/usbmuxd", false},
      {"host:80x", "/var/run/usbmuxd", false},
      {"host:", "/var/run/usbmuxd", false},
      {"UNIX:/" + std::string(usbmux::kMaxAddressLength, 'a'), "/var/run/usbmuxd", false},
  };
  for (const auto& c : cases) {
    const auto a = usbmux::parse_address(c.value);
    EXPECT_EQ(a.text(), c.text) << c.value.value_or("(unset)");
    EXPECT_EQ(a.tcp, c.tcp) << c.value.value_or("(unset)");
  }
  // The variable is taken from the environment held by the System, so the test does not have to
  // change that of its own process.
  EXPECT_EQ(usbmux::address(linux_system({{"USBMUXD_SOCKET_ADDRESS", "UNIX:/run/m"}})).text(),
            "/run/m");
}

// The probe tells the system's own reason: a socket that does not exist, a file that is no
// socket, a socket nobody listens on, a closed TCP port.
TEST(UsbmuxAddress, UnreachableReasons) {
  testing::TempDir tmp;
  namespace local = boost::asio::local;
  boost::asio::io_context io;
  const auto sock = [&](const char* name) { return (tmp.path() / name).string(); };
  // This constructor opens, binds and listens in one step, so "up" accepts connections for as long
  // as the acceptor lives.
  local::stream_protocol::acceptor listening(io, local::stream_protocol::endpoint(sock("up")));
  {
    local::stream_protocol::socket bound(io);  // bound, never listening: connect is refused
    bound.open();
    // Closing the socket at the end of the block does not remove its file. What remains is a
    // socket file with no listener, so the path exists and the connect is refused.
    bound.bind(local::stream_protocol::endpoint(sock("refusing")));
  }
  testing::write_file(tmp.path() / "plain", "x");
  boost::asio::ip::tcp::acceptor tcp(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const int port = tcp.local_endpoint().port();

  const auto reason = [](const std::string& value) {
    return usbmux::unreachable_reason(usbmux::parse_address(value), 0.5);
  };
  // No reason means that the address can be reached; the other results are text meant to be shown,
  // and the Linux record puts it in brackets into its message.
  EXPECT_EQ(reason("UNIX:" + sock("up")), std::nullopt);
  EXPECT_EQ(reason("UNIX:" + sock("absent")), "the socket " + sock("absent") + " does not exist");
  EXPECT_EQ(reason("UNIX:" + sock("refusing")), "Connection refused at " + sock("refusing"));
  EXPECT_EQ(reason("UNIX:" + sock("plain")), sock("plain") + " is not a socket");
  const std::string tcp_address = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(reason(tcp_address), std::nullopt);
  // The port stays the same, so the only difference from the check above is that nobody listens
  // any more.
  tcp.close();
  EXPECT_EQ(reason(tcp_address), "Connection refused at " + tcp_address);
}

TEST(SupportReading, LinuxProbesTheMultiplexerAddressOnAWorker) {
  WorkerPool pool(2);
  // The TCP answer is false and the record still says "available": on Linux the multiplexer probe
  // alone counts. There is no service query either, hence one work thread and a null service.
  const auto up = read_on_io(pool, linux_system(), {}, false);
  EXPECT_EQ(
      up.record.dump(),
      R"({"status":"available","code":null,"message":"The USB multiplexer (usbmuxd) is running.","guidance":null,"service":null,"usbmuxReachable":true})");
  EXPECT_EQ(up.probed, (std::vector<std::string>{"/var/run/usbmuxd/0.750000"}));
  ASSERT_EQ(up.work_threads.size(), 1u);
  EXPECT_NE(up.work_threads[0], up.io_thread);

  // The reverse case: the TCP answer is true but the multiplexer probe gives a reason, and that
  // reason decides. The variable also replaces the default socket as the address probed.
  const auto down = read_on_io(pool, linux_system({{"USBMUXD_SOCKET_ADDRESS", "127.0.0.1:27015"}}),
                               {}, true, "Connection refused at 127.0.0.1:27015");
  EXPECT_EQ(down.probed, (std::vector<std::string>{"127.0.0.1:27015/0.750000"}));
  EXPECT_EQ(
      down.record.dump(),
      R"({"status":"missing","code":"APPLE_DEVICE_SUPPORT_MISSING","message":"The USB multiplexer usbmuxd is required to connect your iPhone (Connection refused at 127.0.0.1:27015).","guidance":"On Debian or Ubuntu install it with “sudo apt install usbmuxd”. It starts by itself when an iPhone is plugged in; or start it with “sudo systemctl start usbmuxd”. Then reconnect your iPhone.","service":null,"usbmuxReachable":false})");
  EXPECT_EQ(missing_support_error(down.record)->value("code", ""), "APPLE_DEVICE_SUPPORT_MISSING");

  // Simulated phones do without the multiplexer: nothing is probed.
  WorkerPool stopped(1);
  // With a stopped pool, a reading that did post a probe would not finish, and the status would
  // not be "unknown".
  stopped.stop();
  const auto simulated =
      read_on_io(stopped, linux_system({{"PEXORA_SIMULATED_DEVICES", "/p.json"}}), {}, false);
  EXPECT_EQ(simulated.record["status"], "unknown");
  EXPECT_TRUE(simulated.probed.empty());
}

// With usbmuxd installed and not running (the usual state without a phone: udev starts it when
// one is plugged in) the record says so, rather than asking to install it.
TEST(SupportReading, LinuxTellsInstalledButNotRunningFromNotInstalled) {
  testing::TempDir home;
  WorkerPool pool(2);
  const System sys = testing::fake_system(SystemKind::other, home.path());
  const std::string reason = "the socket /var/run/usbmuxd does not exist";
  // Built without the second argument, which marks usbmuxd as installed, so this is the record the
  // "missing" rows must equal in full.
  const Json not_installed = _linux_record(reason);
  struct Case {
    const char* name;
    const char* file;  // put under the system's root; nullptr for nothing
    const char* status;
  };
  const std::vector<Case> cases = {
      {"nothing", nullptr, "missing"},
      {"Debian's program", "usr/sbin/usbmuxd", "not_running"},
      {"elsewhere", "usr/bin/usbmuxd", "not_running"},
      // What dpkg keeps of a removed package until it is purged.
      {"removed, not purged", "var/lib/dpkg/info/usbmuxd.list", "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the row before left behind. Otherwise usr/bin/usbmuxd from "elsewhere" would
    // still be there for "removed, not purged" and turn its expected "missing" into "not_running".
    std::filesystem::remove_all(sys.root);
    if (c.file) testing::write_file(sys.root / c.file, "");
    const Json record = read_on_io(pool, sys, {}, false, reason).record;
    EXPECT_EQ(record["status"], c.status);
    // Only the "missing" rows are compared whole here; the complete text of the installed case is
    // checked once after the loop.
    if (std::string(c.status) == "missing") {
      EXPECT_EQ(record.dump(), not_installed.dump());
    }
  }
  std::filesystem::remove_all(sys.root);
  testing::write_file(sys.root / "usr/sbin/usbmuxd", "");
  const Json installed = read_on_io(pool, sys, {}, false, reason).record;
  EXPECT_EQ(
      installed.dump(),
      R"({"status":"not_running","code":"APPLE_DEVICE_SUPPORT_NOT_RUNNING","message":"The USB multiplexer usbmuxd is installed but not running (the socket /var/run/usbmuxd does not exist).","guidance":"Plug in your iPhone: usbmuxd starts by itself when one is connected. Or start it with “sudo systemctl start usbmuxd”.","service":null,"usbmuxReachable":false})");
  // The message is pasted into the JSON text as it is. That works because it contains no quote or
  // backslash that a dump would escape.
  EXPECT_EQ(missing_support_error(installed)->dump(),
            R"({"code":"APPLE_DEVICE_SUPPORT_NOT_RUNNING","message":")" +
                installed["message"].get<std::string>() + R"("})");
  // Once it answers, being installed changes nothing.
  EXPECT_EQ(read_on_io(pool, sys, {}, false).record.dump(), _linux_record(std::nullopt).dump());
}

// Which error a reply carries, judged on the report as the device module returned it.
TEST(SupportRecord, ErrorOverride) {
  const Json missing = _linux_record("the socket /var/run/usbmuxd does not exist");
  const Json installed_not_running = _linux_record("Connection refused at /run/usbmuxd", true);
  const Json stopped = _windows_record("not_running", false);
  // Has the same status as "stopped" but with usbmux reachable, so a row that treats the two
  // differently can only depend on that member.
  const Json stopped_but_reached = _windows_record("not_running", true);
  const Json windows_error = _windows_record("unknown", true);
  const Json available = _linux_record(std::nullopt);
  const Json unknown = _unprobed_record(SystemKind::other);
  const Json phone = {{"udid", "p"}};
  // Makes a device report; a null code gives a null "error" member rather than an error object
  // with an empty code.
  const auto report = [](Json device, const char* code) {
    return Json{{"device", std::move(device)},
                {"error", code ? Json{{"code", code}, {"message", "m"}} : Json()}};
  };
  struct Case {
    const char* name;
    Json report;
    // Refers to one of the records above instead of copying it, so these must be declared before
    // the table and outlive it.
    const Json& record;
    const char* code;  // the overriding code, or nullptr for none
  };
  // The support error replaces the report's own only when no phone was found. For "no_device", or
  // no error at all, a record with a problem is enough. For "device_error" the multiplexer must
  // also be unreachable: "stopped" overrides, while "stopped but reached" and the Windows error,
  // both reachable, do not. "busy" is left alone, and so is every report that names a phone.
  const std::vector<Case> cases = {
      {"no_device, missing", report(nullptr, "no_device"), missing, "APPLE_DEVICE_SUPPORT_MISSING"},
      {"no_device, error", report(nullptr, "no_device"), windows_error,
       "APPLE_DEVICE_SUPPORT_ERROR"},
      {"no_device, available", report(nullptr, "no_device"), available, nullptr},
      {"no_device, unknown", report(nullptr, "no_device"), unknown, nullptr},
      {"listing failed, missing", report(nullptr, "device_error"), missing,
       "APPLE_DEVICE_SUPPORT_MISSING"},
      {"listing failed, stopped", report(nullptr, "device_error"), stopped,
       "APPLE_DEVICE_SUPPORT_NOT_RUNNING"},
      {"listing failed, stopped but reached", report(nullptr, "device_error"), stopped_but_reached,
       nullptr},
      {"listing failed, usbmuxd installed, not running", report(nullptr, "device_error"),
       installed_not_running, "APPLE_DEVICE_SUPPORT_NOT_RUNNING"},
      {"listing failed, error", report(nullptr, "device_error"), windows_error, nullptr},
      {"listing failed, available", report(nullptr, "device_error"), available, nullptr},
      {"phone failed, missing", report(phone, "device_error"), missing, nullptr},
      {"not_paired, missing", report(phone, "not_paired"), missing, nullptr},
      {"busy, missing", report(nullptr, "busy"), missing, nullptr},
      {"no device, no error, missing", report(nullptr, nullptr), missing,
       "APPLE_DEVICE_SUPPORT_MISSING"},
      {"phone, no error, missing", report(phone, nullptr), missing, nullptr},
  };
  for (const auto& c : cases) {
    const auto e = override_error(c.report, c.record);
    // Both sides become Json, so "no override" is compared as null with null and a failure prints
    // readable values.
    EXPECT_EQ(e ? Json((*e)["code"]) : Json(), c.code ? Json(c.code) : Json()) << c.name;
  }
}
}  // namespace
}  // namespace pexora
