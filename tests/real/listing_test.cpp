// Listing through libusbmuxd and reaching a phone by serial.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include "real/real_fixture.hpp"
#include "support/temp_dir.hpp"

namespace pexora::test {
namespace {

using device::Condition;

TEST_F(RealBackendTest, ListsDevicesInOrderWithTheirConnection) {
  mux_->add(unpaired("00008030001A2B3C4D5E802E"));
  FakePhone wifi = unpaired("0000803000AAAAAAAAAAAAAA");
  wifi.usb = false;
  mux_->add(wifi);
  mux_->add(unpaired("f1e2d3c4b5a69788796a5b4c3d2e1f0011223344"));

  auto list = services_->list_devices();
  ASSERT_EQ(list.size(), 3u);
  // libusbmuxd writes 24-character serials in the dashed form.
  EXPECT_EQ(list[0].serial, "00008030-001A2B3C4D5E802E");
  EXPECT_TRUE(list[0].usb);
  EXPECT_EQ(list[1].serial, "00008030-00AAAAAAAAAAAAAA");
  EXPECT_FALSE(list[1].usb);
  EXPECT_EQ(list[2].serial, "f1e2d3c4b5a69788796a5b4c3d2e1f0011223344");
  EXPECT_TRUE(list[2].usb);
}

TEST_F(RealBackendTest, NoDeviceListsNothing) {
  EXPECT_TRUE(services_->list_devices().empty());
}

TEST_F(RealBackendTest, MissingMultiplexerIsAnInputOutputFailure) {
  ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (dir_ / "absent.sock").string()).c_str(), 1);
  std::string text;
  EXPECT_EQ(condition_of_call([&] { services_->list_devices(); }, &text), Condition::os_io);
  EXPECT_NE(text.find("usbmuxd"), std::string::npos) << text;
}

// libusbmuxd answers -1 for every failed connect ("Operation not permitted" through errno): the
// failure says what the system says instead.
TEST_F(RealBackendTest, AnUnreachableMultiplexerGivesTheSystemsReason) {
  const auto path = [&](const char* name) { return (dir_ / name).string(); };
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);  // bound, never listening
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path("refusing").c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  testing::write_file(dir_ / "plain", "not a socket");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"absent", "the socket " + path("absent") + " does not exist"},
      {"refusing", "Connection refused at " + path("refusing")},
      {"plain", path("plain") + " is not a socket"},
  };
  for (const auto& [name, reason] : cases) {
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + path(name.c_str())).c_str(), 1);
    std::string text;
    EXPECT_EQ(condition_of_call([&] { services_->list_devices(); }, &text), Condition::os_io);
    EXPECT_EQ(text, "The USB multiplexer (usbmuxd) could not be reached: " + reason);
  }
}

TEST_F(RealBackendTest, ANetworkOnlyOrAbsentPhoneCannotBeConnected) {
  FakePhone wifi = paired("0000803000BBBBBBBBBBBBBB");
  wifi.usb = false;
  mux_->add(wifi);
  for (const char* serial : {"00008030-00BBBBBBBBBBBBBB", "00008030-00CCCCCCCCCCCCCC"}) {
    EXPECT_EQ(condition_of_call([&] { services_->connect(serial, false, std::nullopt); }),
              Condition::no_device)
        << serial;
  }
}

// The developer tunnel refuses what it cannot open before any tunnel traffic: a phone that is
// not attached, one this computer is not paired with, one whose iOS predates the tunnel service
// (17.0 to 17.3 need a tunnel only administrators can open) and one that does not offer it.
TEST_F(RealBackendTest, TunnelOpenFailuresBeforeTheHandshake) {
  mux_->add(paired("00008120-0011223344556671", "17.2"));
  mux_->add(unpaired("00008120-0011223344556672", "17.5"));
  mux_->add(paired("00008120-0011223344556673", "17.5"));  // no tunnel service offered
  struct Case {
    const char* serial;
    Condition condition;
    const char* text;
  };
  const Case cases[] = {
      {"00008120-00112233445566FF", Condition::no_device, "not attached"},
      {"00008120-0011223344556671", Condition::tunnel_unavailable, "iOS 17.4 or later"},
      {"00008120-0011223344556672", Condition::not_paired, "not paired"},
      {"00008120-0011223344556673", Condition::tunnel_unavailable, "iOS 17.4 or later"},
  };
  for (const Case& c : cases) {
    auto tunnel = services_->tunnel(c.serial);
    std::string text;
    EXPECT_EQ(condition_of_call([&] { tunnel->open(); }, &text), c.condition) << c.serial;
    EXPECT_NE(text.find(c.text), std::string::npos) << c.serial << ": " << text;
    EXPECT_FALSE(tunnel->has_discovery());
    tunnel->close();
  }
}

}  // namespace
}  // namespace pexora::test
