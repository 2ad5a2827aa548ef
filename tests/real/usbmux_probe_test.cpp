// The Linux support record through GET /status of the built engine, whose real backend looks for
// the multiplexer at USBMUXD_SOCKET_ADDRESS: no socket there, a socket nobody listens on, then a
// multiplexer that answers. The record is read afresh for every reply; the log tells of a
// multiplexer that stays away once, not on every read.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "real/fake_usbmuxd.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"

namespace pexora::test {
namespace {

using Json = nlohmann::ordered_json;
using testing::EngineProcess;
using testing::UserDirs;

// A socket file that refuses connections: bound, never listening.
void make_refusing_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// An engine with its real backend, looking for the multiplexer at `sock`.
EngineProcess real_engine(UserDirs& dirs, const std::filesystem::path& sock, int port) {
  return EngineProcess(dirs, {{"PEXORA_COMPANION_PORT", std::to_string(port)},
                              {"PEXORA_SIMULATED_DEVICES", std::nullopt},
                              {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + sock.string()},
                              {"XDG_CACHE_HOME", (dirs.root.path() / "cache").string()}});
}

TEST(UsbmuxProbe, StatusFollowsTheMultiplexerSocket) {
  std::signal(SIGPIPE, SIG_IGN);
  UserDirs dirs;
  const std::filesystem::path sock = dirs.root.path() / "mux.sock";
  const int port = testing::free_port();
  EngineProcess engine = real_engine(dirs, sock, port);
  ASSERT_TRUE(engine.wait_ready(port, std::chrono::seconds(60))) << engine.stderr_text();
  const auto status = [&] {
    testing::HttpResponse r = testing::http_get(port, "/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  };
  // A machine with usbmuxd installed hears that it is not running (core_apple_support has both).
  bool installed = false;
  for (const char* path : {"/usr/sbin/usbmuxd", "/usr/bin/usbmuxd", "/sbin/usbmuxd"})
    installed = installed || std::filesystem::exists(path);
  const std::string status_text = installed ? "not_running" : "missing";
  const std::string code =
      installed ? "APPLE_DEVICE_SUPPORT_NOT_RUNNING" : "APPLE_DEVICE_SUPPORT_MISSING";
  const std::string message =
      installed ? "The USB multiplexer usbmuxd is installed but not running ("
                : "The USB multiplexer usbmuxd is required to connect your iPhone (";
  const std::string guidance =
      installed
          ? "Plug in your iPhone: usbmuxd starts by itself when one is connected. Or start it "
            "with “sudo systemctl start usbmuxd”."
          : "On Debian or Ubuntu install it with “sudo apt install usbmuxd”. It starts by "
            "itself when an iPhone is plugged in; or start it with “sudo systemctl start "
            "usbmuxd”. Then reconnect your iPhone.";

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string reason;
  };
  const std::vector<Case> unreachable = {
      {"absent", [] {}, "the socket " + sock.string() + " does not exist"},
      {"refusing", [&] { make_refusing_socket(sock); }, "Connection refused at " + sock.string()},
  };
  for (const auto& c : unreachable) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const Json r = status();
    const Json& support = r["appleDeviceSupport"];
    EXPECT_EQ(support["status"], status_text) << r.dump();
    EXPECT_EQ(support["code"], code);
    EXPECT_EQ(support["message"], message + c.reason + ").");
    EXPECT_EQ(support["guidance"], guidance);
    EXPECT_EQ(support["service"], nullptr);
    EXPECT_EQ(support["usbmuxReachable"], false);
    // The listing failed ("device_error"); the reply explains it with the missing support.
    EXPECT_EQ(r["error"], (Json{{"code", code}, {"message", support["message"]}}));
    EXPECT_EQ(r["deviceConnected"], false);
  }

  FakeUsbmuxd mux(sock);  // takes the place of the refusing socket file
  const Json r = status();
  EXPECT_EQ(
      r["appleDeviceSupport"].dump(),
      R"({"status":"available","code":null,"message":"The USB multiplexer (usbmuxd) is running.","guidance":null,"service":null,"usbmuxReachable":true})");
  EXPECT_EQ(r["error"]["code"], "no_device") << r.dump();
  EXPECT_TRUE(mux.wait_idle());
  EXPECT_TRUE(engine.running()) << engine.stderr_text();
}

// Lines of `text` that contain `part`.
int lines_with(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Without a phone usbmuxd is not running (udev starts it only when one is plugged in), and the
// status window reads GET /status every few seconds, all day: the log tells the state once when
// it begins and once when it ends, never per read.
TEST(UsbmuxProbe, AnAbsentMultiplexerIsLoggedOnceNotOnEveryRead) {
  std::signal(SIGPIPE, SIG_IGN);
  UserDirs dirs;
  const std::filesystem::path sock = dirs.root.path() / "mux.sock";
  const int port = testing::free_port();
  EngineProcess engine = real_engine(dirs, sock, port);
  ASSERT_TRUE(engine.wait_ready(port, std::chrono::seconds(60))) << engine.stderr_text();
  const std::filesystem::path log = dirs.logs() / "companion.log";
  const auto lines = [](const std::string& text) { return lines_with(text, "\n"); };
  const int before = lines(testing::read_file(log));

  for (int i = 0; i < 1000; ++i) {
    const testing::HttpResponse r = testing::http_get(port, "/status");
    ASSERT_EQ(r.status, 200) << r.body;
    if (i == 0) {
      EXPECT_EQ(r.json()["appleDeviceSupport"]["usbmuxReachable"], false) << r.body;
    }
  }
  const std::string down = testing::read_file(log);
  EXPECT_LE(lines(down), before + 1) << down;  // the warning, if the first read came now
  const std::string warning = "WARNING pexora.companion: usbmuxd is not reachable: the socket " +
                              sock.string() + " does not exist\n";
  EXPECT_EQ(lines_with(down, warning), 1) << down;
  EXPECT_EQ(lines_with(down, "USB device list failed"), 0) << down;

  FakeUsbmuxd mux(sock);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(testing::http_get(port, "/status").status, 200);
  const std::string up = testing::read_file(log);
  EXPECT_EQ(lines_with(up, "INFO pexora.companion: usbmuxd is reachable again\n"), 1) << up;
  EXPECT_LE(lines(up), lines(down) + 1) << up;
  // The copy on standard error is the same log, no longer.
  EXPECT_EQ(lines_with(engine.stderr_text(), "usbmuxd is not reachable"), 1);
  EXPECT_TRUE(mux.wait_idle());
}

}  // namespace
}  // namespace pexora::test
