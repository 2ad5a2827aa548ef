// The device module's state and the operations its files share. Everything here runs on
// the io thread; blocking layer calls are awaited on the worker pool.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_lock.hpp"
#include "base/worker_pool.hpp"
#include "companion/device/device.hpp"
#include "companion/device/ios_version.hpp"
#include "companion/device/report_internal.hpp"
#include "companion/device/services.hpp"
#include "companion/device/simulations.hpp"

namespace pexora::device {

struct Selection {
  std::optional<std::string> serial;
  long count = 0;
};

// A device listing read for a selection: the phones present over USB, and the one chosen.
struct Listing {
  std::set<std::string> present;
  Selection selection;
};
Listing choose(const std::vector<DeviceEntry>& all, const Udid& udid);

// What a reading of a connected phone gives, before the module's own state is added.
struct Reading {
  Json name, version, type;
  bool paired = false;
  Json developer_mode = nullptr;
  Json image_mounted = nullptr;
  Json error = nullptr;
};

// The multiplexer's listing as its watch announced it, kept on the io thread.
struct KnownListing {
  bool current = false;  // false: not known, the multiplexer is asked instead
  std::vector<DeviceEntry> devices;
  // Events announced (on the watch's thread) and applied (on the io thread): while they differ,
  // an event is on its way and the listing is not known to be current.
  std::atomic<std::uint64_t> announced = 0;
  std::uint64_t applied = 0;
  void apply(ListingEvent event);
};

struct Device::Impl {
  Impl(boost::asio::any_io_executor io, WorkerPool& pool, std::shared_ptr<Services> services,
       Clock clock, std::chrono::steady_clock::duration status_read_wait)
      : pool(pool),
        services(std::move(services)),
        clock(std::move(clock)),
        status_read_wait(status_read_wait),
        lock(io),
        drive_lock(io),
        simulations(pool) {
    // The watch's events reach the listing on the io thread, in their order.
    watch = this->services->watch_devices([io, known = known](ListingEvent event) {
      ++known->announced;
      boost::asio::post(
          io, [known, event = std::move(event)]() mutable { known->apply(std::move(event)); });
    });
  }

  WorkerPool& pool;
  std::shared_ptr<Services> services;
  Clock clock;
  std::chrono::steady_clock::duration status_read_wait;

  // The work lock: one conversation over lockdown at a time. A status read holds it briefly
  // (pairing, setting and clearing may wait for it); everything else holds it exclusively.
  AsyncLock lock;
  AsyncLock drive_lock;  // around each quick update of a drive; never held with `lock`
  Json busy = nullptr;   // "pair", "set" or "clear" while those hold the work lock
  Json last = nullptr;   // the last report made under the work lock

  Simulations simulations;
  bool released = false;
  // The last listing found nothing listening where the multiplexer should be (logged once, when
  // it began).
  bool usbmux_unreachable = false;

  std::optional<std::string> drive_token;
  std::optional<detail::Coordinates> drive_position;
  double drive_touched = 0.0;

  // Shared with the events posted to the io thread, which may outlive the module.
  std::shared_ptr<KnownListing> known = std::make_shared<KnownListing>();

  // Status reading (status.cpp).
  // The listing held in memory while it is known to be current (announced, every event applied
  // and the watch settled); otherwise the multiplexer's, read on a worker.
  Task<Listing> list(const Udid& udid);
  Task<Selection> select(const Udid& udid);
  // The selection, or the report to answer with when the listing failed or nothing matched.
  struct Selected {
    Selection selection;
    Json answer = nullptr;
  };
  Task<Selected> select_or_answer(const Udid& udid);
  // The status report of a reading of the phone.
  Json describe(const Reading& reading, const std::string& serial, long count);
  Task<Json> read_status_unlocked(const Udid& udid);
  // Connects to the phone (pairing it when autopair is set), reads it and closes the
  // connection, in one worker trip; a failure is logged with the given line and gives the
  // partial report.
  struct PhoneRead {
    Json report;
    bool failed = false;
  };
  Task<PhoneRead> connect_and_read(const std::string& serial, long count, bool autopair,
                                   std::string_view failure_line);
  Task<Json> read_status(const Udid& udid);
  Json busy_report() const;
  // Takes the work lock for a pairing, a set or a clear: at once when it is free, after the
  // status read that holds it (within status_read_wait), or not at all (false).
  Task<bool> lock_for_change();
  Json remember(Json report);
  // Holding the work lock: runs `step` with the busy marker set (null for a status read),
  // turns a failure into the report's error (logged with `failure_line`), stores the report
  // as the last one and clears the marker.
  Task<Json> locked_report(Json marker, std::string_view failure_line, Task<Json> step);

  // Location simulation (location.cpp).
  Task<Json> set_location(Json latitude, Json longitude, Udid udid, bool drive);
  Task<Json> clear_location(Udid udid, bool drive);
  Task<Json> locked_change(Json latitude, Json longitude, Udid udid, bool clear, bool drive);
  Task<Json> change_location(const Json& latitude, const Json& longitude, const Udid& udid,
                             bool clear);
  Task<void> apply(const std::string& serial, double latitude, double longitude, bool clear);
  struct Prepared {
    IosVersion version;
    bool needs_tunnel_mount = false;
  };
  Task<Prepared> prepare(const std::string& serial);
  Task<void> apply_legacy(const std::string& serial, double latitude, double longitude, bool clear);
  Task<void> open_held(const std::string& serial, double latitude, double longitude,
                       bool needs_tunnel_mount);
  Task<void> clear_temporary(const std::string& serial, bool needs_tunnel_mount);
  Task<void> release_simulations();

  // Pairing (pairing.cpp).
  Task<Json> pair(Udid udid);
  Task<Json> pair_attempt(const Udid& udid);

  // Drive mode (drive.cpp).
  Json drive_state();
  Json drive_blocked();
  void reset_drive();
  void touch_drive(double latitude, double longitude);
  Task<Json> drive_location(Json latitude, Json longitude, std::string token, bool reopen,
                            Udid udid);
  Task<Json> drive_release(std::string token, bool force, Udid udid);
  Task<Json> drive_clear(std::string token, bool force, Udid udid);
  // A point on a live held simulation: the final report, or the selection to go on with.
  struct QuickPoint {
    Json report = nullptr;
    Selection selection;
  };
  Task<QuickPoint> quick_point(Held held, double latitude, double longitude, const Udid& udid);
  Json drive_conflict_check(const std::string& token, bool force);

  // Last, so that it ends first: no event is announced once the module is going.
  std::unique_ptr<DeviceWatch> watch;
};

}  // namespace pexora::device
