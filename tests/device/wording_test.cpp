// The texts that differ from one system to another, for each system: how a failure to reach the
// phone names the computer, and what the support record says when the multiplexer cannot be
// reached. Every other text and every error code is the same everywhere.
#include "pexora/wording.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "companion/apple_support_internal.hpp"
#include "companion/device/device.hpp"
#include "companion/device/services.hpp"
#include "core/support.hpp"

namespace pexora {
namespace {

using Json = nlohmann::ordered_json;

// The support record of the system when nothing answers: no service, no multiplexer.
Json record_with_nothing_reachable(const System& sys) {
  WorkerPool pool(1);
  boost::asio::io_context io;
  Json out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        out = co_await apple_support::_read_apple_device_support(
            pool, sys,
            [](const std::vector<std::string>&, std::chrono::milliseconds) {
              return ProgramResult{true, false, 1060, "FAILED 1060"};
            },
            [](const std::string&, int, double) { return false; },
            [](const usbmux::Address& where, double) -> std::optional<std::string> {
              return "the socket " + where.text() + " does not exist";
            });
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return out;
}

TEST(Wording, MessagesThatDifferBySystem) {
  struct Case {
    const char* name;
    System system;
    const char* computer;
    const char* support_status;
    const char* support_message;
  };
  System freebsd = testing::fake_system(SystemKind::other, "/home/ann");
  freebsd.raw_id = "freebsd";
  const std::vector<Case> cases = {
      {"macOS", testing::fake_system(SystemKind::macos, "/Users/ann"), "The Mac", "available",
       "macOS provides built-in iPhone USB support."},
      {"Windows", testing::fake_system(SystemKind::windows, "C:/Users/ann"), "This computer",
       "missing", "Apple's iPhone driver is required to connect your device."},
      {"Linux", testing::fake_system(SystemKind::other, "/home/ann"), "This computer", "missing",
       "The USB multiplexer usbmuxd is required to connect your iPhone (the socket "
       "/var/run/usbmuxd does not exist)."},
      {"another system", freebsd, "This computer", "unknown",
       "Apple device support detection is limited on this platform."},
  };
  const device::ServiceError failure(device::Condition::os_io, "EPIPE");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device::classify(failure, c.system.kind).dump(),
              (Json{{"code", "device_error"},
                    {"message",
                     std::string(c.computer) + " could not reach the iPhone over USB. (EPIPE)"}})
                  .dump());
    const Json record = record_with_nothing_reachable(c.system);
    EXPECT_EQ(record["status"], c.support_status);
    EXPECT_EQ(record["message"], c.support_message);
  }
  // The engine on this machine words its failures for the machine it runs on.
  EXPECT_EQ(device::classify(failure)["message"],
            wording::usb_unreachable(wording::kHostIsMacos) + " (EPIPE)");
}

}  // namespace
}  // namespace pexora
