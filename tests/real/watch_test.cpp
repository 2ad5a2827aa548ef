// The listing kept from the multiplexer's announcements on a listening connection: what the
// watch announces, and what the device module then sees, as phones come and go and as the
// multiplexer goes away and comes back.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "companion/device/device.hpp"
#include "real/real_fixture.hpp"

namespace pexora::test {
namespace {

using device::DeviceEntry;
using device::ListingEvent;

// The listing as a watch's announcements make it, as the device module keeps it.
class Announced {
 public:
  std::function<void(ListingEvent)> sink() {
    return [this](ListingEvent e) {
      std::lock_guard lock(mutex_);
      switch (e.kind) {
        case ListingEvent::Kind::listed:
          known_ = e.devices;
          break;
        case ListingEvent::Kind::attached:
          known_->push_back(e.devices.at(0));
          break;
        case ListingEvent::Kind::detached:
          std::erase(*known_, e.devices.at(0));
          break;
        case ListingEvent::Kind::lost:
          known_.reset();
          break;
      }
      changed_.notify_all();
    };
  }
  // Waits (generously) until the listing is as expected (nothing: not known).
  bool becomes(const std::optional<std::vector<DeviceEntry>>& expected) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return known_ == expected; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::vector<DeviceEntry>> known_;
};

TEST_F(RealBackendTest, TheWatchFollowsPhonesAndTheMultiplexer) {
  mux_->add(unpaired("00008030001A2B3C4D5E802E"));
  Announced seen;
  auto watch = services_->watch_devices(seen.sink());
  ASSERT_NE(watch, nullptr);
  // Serials as libusbmuxd lists them (the dashed form of 24 characters).
  const DeviceEntry usb{"00008030-001A2B3C4D5E802E", true};
  const DeviceEntry wifi{"00008030-00AAAAAAAAAAAAAA", false};
  EXPECT_TRUE(seen.becomes(std::vector{usb}));

  FakePhone network = unpaired("0000803000AAAAAAAAAAAAAA");
  network.usb = false;
  mux_->add(network);
  EXPECT_TRUE(seen.becomes(std::vector{usb, wifi}));
  mux_->remove("00008030001A2B3C4D5E802E");
  EXPECT_TRUE(seen.becomes(std::vector{wifi}));
  mux_->add(unpaired("00008030001A2B3C4D5E802E"));
  EXPECT_TRUE(seen.becomes(std::vector{wifi, usb}));

  // The multiplexer goes away: the listing is no longer known; it comes back: known again.
  mux_.reset();
  EXPECT_TRUE(seen.becomes(std::nullopt));
  mux_ = std::make_unique<FakeUsbmuxd>(dir_ / "usbmuxd.sock");
  mux_->add(unpaired("f1e2d3c4b5a69788796a5b4c3d2e1f0011223344"));
  EXPECT_TRUE(seen.becomes(std::vector{DeviceEntry{"f1e2d3c4b5a69788796a5b4c3d2e1f0011223344"}}));
  watch.reset();
}

// Drive points on an iOS 16 phone (each one a set over the legacy service), with the phone
// pulled out and plugged back in between them, and with the multiplexer gone for a while.
TEST_F(RealBackendTest, DrivePointsSeeThePhoneComeAndGo) {
  boost::asio::io_context io;
  WorkerPool pool{2};
  auto device = std::make_unique<device::Device>(io.get_executor(), pool, services_);
  const auto run = [&](boost::asio::awaitable<device::Json> op) {
    auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    io.restart();
    io.run();
    return f.get();
  };
  const auto point = [&](double lat, bool reopen) {
    return run(device->drive_location(lat, 2, "token", reopen));
  };
  // The announcements reach the module as the io thread runs: ask until the answer comes.
  const auto point_until = [&](double lat, const std::string& code) {
    device::Json r;
    for (int i = 0; i < 400; ++i) {
      r = point(lat, true);
      if (r["error"].is_null() ? code.empty() : r["error"]["code"] == code) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return r;
  };
  const std::string serial = "00008030-001A2B3C4D5E802E";
  const auto ready = [&] {
    FakePhone p = paired(serial);
    p.image_mounted = true;
    return p;
  };
  mux_->add(ready());
  EXPECT_EQ(point_until(1, "")["error"], nullptr);

  mux_->remove(serial);
  EXPECT_EQ(point_until(3, "no_device")["error"]["code"], "no_device");
  mux_->add(ready());
  EXPECT_EQ(point_until(4, "")["error"], nullptr);
  mux_->remove(serial);
  mux_->add(ready());
  EXPECT_EQ(point_until(5, "")["error"], nullptr);
  EXPECT_EQ(mux_->phone(serial).location_commands.size(), 1u);

  // Without the multiplexer, a point answers as it always did.
  mux_.reset();
  const auto away = point_until(6, "device_error");
  EXPECT_NE(away["error"]["message"].get<std::string>().find("usbmuxd"), std::string::npos) << away;
  mux_ = std::make_unique<FakeUsbmuxd>(dir_ / "usbmuxd.sock");
  mux_->add(ready());
  EXPECT_EQ(point_until(7, "")["error"], nullptr);
  device.reset();
}

}  // namespace
}  // namespace pexora::test
