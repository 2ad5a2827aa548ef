// The Linux support record through GET /status of the built engine, whose real backend looks for
// the multiplexer at USBMUXD_SOCKET_ADDRESS: no socket there, a socket nobody listens on, then a
// multiplexer that answers. The record is read afresh for every reply.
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

TEST(UsbmuxProbe, StatusFollowsTheMultiplexerSocket) {
  std::signal(SIGPIPE, SIG_IGN);
  UserDirs dirs;
  const std::filesystem::path sock = dirs.root.path() / "mux.sock";
  const int port = testing::free_port();
  EngineProcess engine(dirs, {{"PEXORA_COMPANION_PORT", std::to_string(port)},
                              {"PEXORA_SIMULATED_DEVICES", std::nullopt},
                              {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + sock.string()},
                              {"XDG_CACHE_HOME", (dirs.root.path() / "cache").string()}});
  ASSERT_TRUE(engine.wait_ready(port, std::chrono::seconds(60))) << engine.stderr_text();
  const auto status = [&] {
    testing::HttpResponse r = testing::http_get(port, "/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  };
  const std::string guidance =
      "On Debian or Ubuntu install it with “sudo apt install usbmuxd”. It starts by itself when an "
      "iPhone is plugged in; or start it with “sudo systemctl start usbmuxd”. Then reconnect your "
      "iPhone.";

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
    EXPECT_EQ(support["status"], "missing") << r.dump();
    EXPECT_EQ(support["code"], "APPLE_DEVICE_SUPPORT_MISSING");
    EXPECT_EQ(support["message"],
              "The USB multiplexer usbmuxd is required to connect your iPhone (" + c.reason + ").");
    EXPECT_EQ(support["guidance"], guidance);
    EXPECT_EQ(support["service"], nullptr);
    EXPECT_EQ(support["usbmuxReachable"], false);
    // The listing failed ("device_error"); the reply explains it with the missing support.
    EXPECT_EQ(r["error"],
              (Json{{"code", "APPLE_DEVICE_SUPPORT_MISSING"}, {"message", support["message"]}}));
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

}  // namespace
}  // namespace pexora::test
