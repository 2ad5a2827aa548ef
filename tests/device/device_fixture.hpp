// An in-process device module over virtual phones: one io_context run on the test thread,
// a small worker pool, a settable clock and a capture of the engine's log lines.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/worker_pool.hpp"
#include "companion/device/device.hpp"
#include "companion/device/simulated/simulated_services.hpp"

namespace pexora::device::testing {

// Keeps the level beside the text, so a test can tell a warning from an info line with the same
// words.
struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

// The base class holds mutex_ while it calls sink_it_, so lines() takes the same mutex and hands
// out a copy that callers can walk without the lock.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard g(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is a view that ends with the call, hence the copy. It is the bare message
    // without the formatter's prefix, which lets logged() compare whole texts.
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

inline nlohmann::json phone(std::string serial, std::string version = "17.4",
                            nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json p = {{"serial", std::move(serial)},
                      {"iosVersion", std::move(version)},
                      {"name", "Test iPhone"},
                      {"productType", "iPhone15,2"},
                      {"paired", true},
                      {"developerMode", true}};
  // Merged last, so a key in extra replaces the default: {{"paired", false}} turns the true above
  // into false.
  p.update(extra);
  return p;
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<CaptureSink>();
    logging::log().sinks().push_back(sink);
    logging::log().set_level(spdlog::level::trace);
    sim = std::make_shared<SimulatedServices>(nlohmann::json::object());
    // The clock reads now at each call, so a test moves time by changing the member, as in now +=
    // 900.
    device = std::make_unique<Device>(io.get_executor(), pool, sim, [this] { return now; });
  }
  void TearDown() override {
    // The device goes first, while the sink, the pool and io still exist. The logger outlives the
    // fixture, so the sink is then taken out again.
    device.reset();
    auto& sinks = logging::log().sinks();
    std::erase(sinks, sink);
  }

  // Runs the io_context until the operation (and everything else spawned) is done.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    // A finished run() leaves the context stopped, and without restart() the next run() would
    // return at once with the operation still queued. An exception in the operation comes out of
    // f.get().
    io.restart();
    io.run();
    return f.get();
  }
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> op) {
    // Only queues the operation; it makes no progress until something runs io, such as run_all().
    return boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  }
  void run_all() {
    io.restart();
    io.run();
  }
  // Waits on the io thread (generously) until the condition holds.
  boost::asio::awaitable<bool> until(std::function<bool()> done) {
    boost::asio::steady_timer t(io);
    // At most 2000 waits of 5 ms, about ten seconds; after that the result is false unless the
    // condition has come true.
    for (int i = 0; i < 2000 && !done(); ++i) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return done();
  }

  bool logged(spdlog::level::level_enum level, const std::string& text) {
    for (const auto& l : sink->lines()) {
      if (l.level == level && l.text == text) return true;
    }
    return false;
  }
  int count_logged(const std::string& text) {
    int n = 0;
    for (const auto& l : sink->lines()) n += l.text == text;
    return n;
  }

  Json status(Udid udid = std::nullopt) { return run(device->read_status(std::move(udid))); }
  Json set(Json lat, Json lon, Udid udid = std::nullopt) {
    return run(device->set_location(std::move(lat), std::move(lon), std::move(udid)));
  }
  Json clear(Udid udid = std::nullopt) { return run(device->clear_location(std::move(udid))); }

  // Everything the phone has open through the engine.
  int open_objects(const std::string& serial) {
    const auto c = sim->counts(serial);
    return c.lockdowns_open + c.tunnels_open + c.dvts_open + c.channels_open;
  }

  boost::asio::io_context io;
  // One test in drive_test.cpp blocks exactly two workers to fill the pool, so its loop must
  // change with this size.
  WorkerPool pool{2};
  double now = 1'700'000'000.0;
  std::shared_ptr<CaptureSink> sink;
  std::shared_ptr<SimulatedServices> sim;
  std::unique_ptr<Device> device;
};

inline Json coords(double lat, double lon) {
  return {{"latitude", lat}, {"longitude", lon}};
}

}  // namespace pexora::device::testing
