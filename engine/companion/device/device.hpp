// The device module: the only code that talks to the phone. Every operation returns a
// status report (an ordered JSON object); failures never escape, they become the report's
// error. All member functions run on the io thread; blocking layer calls go to the pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/worker_pool.hpp"
#include "companion/device/services.hpp"
#include "companion/system.hpp"

namespace pexora::device {

using Json = nlohmann::ordered_json;
using Udid = std::optional<std::string>;

// An invalid value handed to an operation (in practice: coordinates).
class InvalidValue : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// An empty status report: companion true, the given busy marker and error, nothing else.
Json empty(Json error = nullptr, Json busy = nullptr);
// The error object ({code, message}) for a failure, worded for this system or the one given.
Json classify(const std::exception& failure);
Json classify(const std::exception& failure, SystemKind system);
Json classify(const std::exception_ptr& failure);
// Helper for {code, message}.
Json error_object(std::string_view code, std::string_view message);

// Seconds; injectable so that drive expiry is testable without waiting. The drive claim
// shows its time as `updatedAt` (milliseconds since the Unix epoch), so the engine passes
// the wall clock.
using Clock = std::function<double()>;
double wall_seconds();  // seconds since the Unix epoch

// How long a pairing, a set or a clear waits for a status read that holds the work lock
// before it answers "busy". Injectable so that tests need not wait that long.
inline constexpr std::chrono::milliseconds kStatusReadWait{2000};

class Device {
 public:
  Device(boost::asio::any_io_executor io, WorkerPool& pool, std::shared_ptr<Services> services,
         Clock clock = wall_seconds,
         std::chrono::steady_clock::duration status_read_wait = kStatusReadWait);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Status read; answers the cached report with `busy` set at once while the work lock is held.
  // A pairing, a set or a clear that arrives while a status read holds the lock waits for it
  // (bounded); one that finds another of them holding it answers "busy" at once.
  boost::asio::awaitable<Json> read_status(Udid udid = std::nullopt);

  // Coordinates are JSON values so that non-numbers and booleans reach the validation.
  boost::asio::awaitable<Json> set_location(Json latitude, Json longitude, Udid udid = std::nullopt,
                                            bool drive = false);
  boost::asio::awaitable<Json> clear_location(Udid udid = std::nullopt, bool drive = false);
  boost::asio::awaitable<Json> pair(Udid udid = std::nullopt);

  boost::asio::awaitable<Json> drive_location(Json latitude, Json longitude, std::string token,
                                              bool reopen = false, Udid udid = std::nullopt);
  boost::asio::awaitable<Json> drive_release(std::string token, bool force = false,
                                             Udid udid = std::nullopt);
  boost::asio::awaitable<Json> drive_clear(std::string token, bool force = false,
                                           Udid udid = std::nullopt);
  // The `drive` member of every enriched reply: an object or null. May end an abandoned claim.
  Json drive_state();

  // Shutdown: waits for the work lock, clears every live held simulation, ends the drive claim.
  boost::asio::awaitable<void> release_simulations();

  // For tests and diagnostics.
  bool work_locked() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pexora::device
