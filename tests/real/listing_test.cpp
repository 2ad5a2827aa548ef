// Listing through libusbmuxd and reaching a phone by serial.
#include "real/real_fixture.hpp"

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

TEST_F(RealBackendTest, TunnelIsNotAvailableYet) {
  auto tunnel = services_->tunnel("00008120-001122334455667E");
  std::string text;
  EXPECT_EQ(condition_of_call([&] { tunnel->open(); }, &text), Condition::tunnel_unavailable);
  EXPECT_NE(text.find("iOS 17.4 or later tunnel support is not available yet"), std::string::npos);
  EXPECT_FALSE(tunnel->has_discovery());
  tunnel->close();
}

}  // namespace
}  // namespace pexora::test
