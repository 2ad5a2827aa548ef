// Selecting the phone, reading it over a lockdown connection, and the status operation.
#include <cctype>

#include "base/log.hpp"
#include "companion/device/device_internal.hpp"

namespace pexora::device {

using logging::log;
using logging::log_failure;

namespace {

// Reduces a UDID to lowercase without dashes, so that "00008110-001A" and "00008110001a" compare
// equal in choose. The cast to unsigned char is needed because tolower is undefined for negative
// char values.
std::string normalise(std::string_view udid) {
  std::string out;
  for (char c : udid) {
    if (c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Answers null when the values are no object, the key is missing or its value is not a string, so
// a field of the reading is either a string or null.
Json string_or_null(const nlohmann::json& values, const char* key) {
  if (!values.is_object()) return nullptr;
  auto it = values.find(key);
  if (it == values.end() || !it->is_string()) return nullptr;
  return it->get<std::string>();
}

// Collects the reading in stages, where an earlier problem stops the later queries. An exception
// from the device values or the pairing check leaves this function and fails the whole trip; later
// ones are caught here, so the name, version and type survive them.
Reading read_phone(Lockdown& lockdown) {
  Reading r;
  const auto values = lockdown.device_values();
  r.name = string_or_null(values, "DeviceName");
  r.version = string_or_null(values, "ProductVersion");
  r.type = string_or_null(values, "ProductType");
  r.paired = lockdown.paired();
  if (!r.paired) {
    r.error = error_object("not_paired", detail::kNotPairedReading);
    return r;
  }
  try {
    // A phone without the setting counts as having Developer Mode on, so it does not end in the
    // developer_mode_off error.
    r.developer_mode =
        lockdown.has_developer_mode_setting() ? lockdown.developer_mode_status() : true;
  } catch (const std::exception& e) {
    log().info("Developer Mode query failed: {}", e.what());
    r.error = classify(e);
  }
  // A failed query has already set its own error, which must not be replaced by this one.
  if (r.error.is_null() && r.developer_mode == false) {
    r.error = error_object("developer_mode_off", detail::kDeveloperModeOff);
  }
  if (r.error.is_null()) {
    try {
      // A failed lookup is only logged: it sets no error, so it does not stop the phone from being
      // reported as ready.
      r.image_mounted = lockdown.image_mounted(lockdown.image_type());
    } catch (const std::exception& e) {
      log().info("Developer image lookup failed: {}", e.what());
    }
  }
  return r;
}

}  // namespace

// Picks the first matching USB entry and counts all matches. With phones A and B on USB and no
// UDID, the result is serial A and count 2; asking for B gives serial B and count 1, with both
// still in present. An empty UDID is treated like none.
Listing choose(const std::vector<DeviceEntry>& all, const Udid& udid) {
  Listing out;
  auto& s = out.selection;
  const bool filter = udid && !udid->empty();
  const auto wanted = filter ? normalise(*udid) : std::string();
  for (const auto& entry : all) {
    if (!entry.usb) continue;
    // Recorded before the filter: select passes this set to drop_absent, and a phone that is
    // plugged in but not asked for must not look absent.
    out.present.insert(entry.serial);
    if (filter && normalise(entry.serial) != wanted) continue;
    if (!s.serial) s.serial = entry.serial;
    ++s.count;
  }
  return out;
}

// Replays one event onto the known listing. The counter goes up for each kind of event, lost
// included, because list compares it with the announced count to see whether events are still
// outstanding.
void KnownListing::apply(ListingEvent event) {
  using Kind = ListingEvent::Kind;
  ++applied;
  switch (event.kind) {
    case Kind::listed:
      current = true;
      devices = std::move(event.devices);
      break;
    case Kind::attached:
    case Kind::detached:
      for (auto& entry : event.devices) {
        // Erasing first keeps a repeated attach from listing the phone twice, and has to come
        // before the move, which empties the entry it compares with. A phone attached again goes
        // to the end, behind those choose would pick first.
        std::erase(devices, entry);
        if (event.kind == Kind::attached) devices.push_back(std::move(entry));
      }
      break;
    case Kind::lost:
      // With current false, list asks the services again until a new full listing arrives.
      current = false;
      devices.clear();
      break;
  }
}

// Answers from the known listing when it can be relied on, and otherwise runs the device query on
// the worker pool, since it may block.
Task<Listing> Device::Impl::list(const Udid& udid) {
  const bool settled = !watch || watch->settled();
  // If 5 events were announced and 4 applied, the known devices lag behind, so a fresh query is
  // made.
  if (settled && known->current && known->applied == known->announced) {
    co_return choose(known->devices, udid);
  }
  auto all = co_await pool.run([this] { return services->list_devices(); });
  co_return choose(all, udid);
}

// Every selection also hands the set of attached phones to the simulations, and does so before the
// caller gets to act on the chosen phone.
Task<Selection> Device::Impl::select(const Udid& udid) {
  auto listing = co_await list(udid);
  co_await simulations.drop_absent(listing.present);
  co_return listing.selection;
}

// Either selection.serial is set or answer holds a finished report with the error. Callers must
// test answer first; only when it is null may they dereference the serial.
Task<Device::Impl::Selected> Device::Impl::select_or_answer(const Udid& udid) {
  Selected out;
  try {
    out.selection = co_await select(udid);
  } catch (const MultiplexerUnreachable& e) {
    // Without a phone usbmuxd is usually not running at all (udev starts it when one is plugged
    // in): said once when it goes away, not on every read while it stays away.
    if (!usbmux_unreachable) log().warn("usbmuxd is not reachable: {}", e.reason());
    usbmux_unreachable = true;
    out.answer = empty(classify(e));
    co_return out;
  } catch (const std::exception& e) {
    log_failure(spdlog::level::err, "USB device list failed", e);
    out.answer = empty(classify(e));
    co_return out;
  }
  // Reached only after a successful listing, so another kind of failure in between does not
  // announce usbmuxd as back.
  if (usbmux_unreachable) {
    usbmux_unreachable = false;
    log().info("usbmuxd is reachable again");
  }
  if (!out.selection.serial) out.answer = empty(error_object("no_device", detail::kNoDevice));
  co_return out;
}

namespace {

// One worker trip for a reading: connect, read, close. The failures are kept, so that the io
// thread logs them in their usual order (the reading's before the closing's).
struct Trip {
  // Empty exactly when failure is set.
  std::optional<Reading> reading;
  std::exception_ptr failure;        // of the connection or the reading
  std::exception_ptr close_failure;  // of the closing, logged only
};

// Runs on a pool worker and keeps failures in the trip instead of throwing them, so a failed close
// cannot hide a reading that succeeded.
Trip connect_read_close(Services& services, const std::string& serial, bool autopair) {
  Trip trip;
  std::unique_ptr<Lockdown> lockdown;
  try {
    // The time limit is given only when pairing may be started; a plain status read passes none.
    lockdown = services.connect(
        serial, autopair,
        autopair ? std::optional<double>(detail::kPairTimeoutSeconds) : std::nullopt);
    trip.reading = read_phone(*lockdown);
  } catch (...) {
    trip.failure = std::current_exception();
  }
  // Null when connecting itself failed. After a failed read the connection still exists and is
  // closed here.
  if (lockdown) {
    try {
      lockdown->close();
    } catch (...) {
      trip.close_failure = std::current_exception();
    }
    lockdown.reset();
  }
  return trip;
}

}  // namespace

// Turns a reading into the report. An unpaired phone, for instance, carries the not_paired error,
// so ready is false, and its simulated value stays null unless the simulations say they simulate
// this serial.
Json Device::Impl::describe(const Reading& r, const std::string& serial, long count) {
  const bool ready = r.paired && r.developer_mode != false && r.error.is_null();
  Json d = Json::object();
  d["udid"] = serial;
  d["name"] = r.name;
  d["productVersion"] = r.version;
  d["productType"] = r.type;
  d["connectionType"] = "USB";
  d["paired"] = r.paired;
  d["developerMode"] = r.developer_mode;
  d["developerImageMounted"] = r.image_mounted;
  d["ready"] = ready;
  Json simulated = nullptr;
  if (ready || simulations.simulates(serial)) {
    simulated = simulations.value(serial);
  }
  return detail::report(std::move(d), count, std::move(simulated), r.error);
}

Task<Device::Impl::PhoneRead> Device::Impl::connect_and_read(const std::string& serial, long count,
                                                             bool autopair,
                                                             std::string_view failure_line) {
  // The job holds its own copy of the serial, so it does not depend on the caller's string while
  // it runs on the worker.
  auto job = [this, serial, autopair] { return connect_read_close(*services, serial, autopair); };
  auto step = pool.run(std::move(job));
  auto outcome = co_await attempt(std::move(step));
  Trip trip;
  // A failure of the pool step itself is put where a failed connection would be, so both take the
  // same path below.
  if (outcome.failure) {
    trip.failure = outcome.failure;
  } else {
    trip = std::move(*outcome.value);
  }
  PhoneRead reading;
  if (trip.failure) {
    log_failure(spdlog::level::err, failure_line, trip.failure);
    reading.report = detail::partial(serial, count, classify(trip.failure));
    reading.failed = true;
  } else {
    reading.report = describe(*trip.reading, serial, count);
  }
  // Logged only; the report built above stays as it is.
  if (trip.close_failure) {
    log_failure(spdlog::level::info, "Closing the lockdown connection failed", trip.close_failure);
  }
  co_return reading;
}

// Does the work of read_status, which takes the lock before calling it. It reads without autopair,
// so asking for the status does not start pairing.
Task<Json> Device::Impl::read_status_unlocked(const Udid& udid) {
  auto selected = co_await select_or_answer(udid);
  if (!selected.answer.is_null()) co_return selected.answer;
  const auto serial = *selected.selection.serial;
  const auto count = selected.selection.count;

  auto reading = co_await connect_and_read(serial, count, false, "Lockdown connection failed");
  Json report = std::move(reading.report);
  if (reading.failed) {
    // The phone could not be read, but what the engine simulates on it stays visible.
    auto value = simulations.value(serial);
    if (!value.is_null()) report["simulated"] = std::move(value);
    co_return report;
  }

  // A non-null answer is the error of a simulation that has ended. The simulated value is then
  // cleared, but an error from the reading itself takes precedence.
  auto dead = co_await simulations.retire_if_dead(serial);
  if (!dead.is_null()) {
    report["simulated"] = nullptr;
    if (report["error"].is_null()) report["error"] = std::move(dead);
  }
  co_return report;
}

// Does not wait for a running operation: if the lock is taken, the caller gets the last report, or
// an empty one before the first, with the current busy marker.
Task<Json> Device::Impl::read_status(const Udid& udid) {
  if (!lock.try_lock(AsyncLock::Hold::brief)) {
    Json cached = last.is_null() ? empty() : last;
    cached["busy"] = busy;
    co_return cached;
  }
  AsyncLock::Guard guard(lock);
  auto read = read_status_unlocked(udid);
  // The null marker means that a status read does not show up as busy to others.
  co_return co_await locked_report(nullptr, "Lockdown connection failed", std::move(read));
}

// Works on a copy, so the busy error is not stored in the last report. This error is what sets it
// apart from the cached answer of read_status.
Json Device::Impl::busy_report() const {
  Json r = last.is_null() ? empty() : last;
  r["busy"] = busy;
  r["error"] = error_object("busy", detail::kBusy);
  return r;
}

// Waits for at most status_read_wait, so a change can outlast a short status read. Only on true
// does the caller hold the lock.
Task<bool> Device::Impl::lock_for_change() {
  co_return co_await lock.lock_within(status_read_wait);
}

Json Device::Impl::remember(Json report) {
  last = report;
  return report;
}

// Runs a step whose lock the caller already holds, with the marker visible meanwhile to those who
// find the lock taken. A failing step becomes an empty report with the classified error, which is
// remembered like a successful one.
Task<Json> Device::Impl::locked_report(Json marker, std::string_view failure_line,
                                       Task<Json> step) {
  busy = std::move(marker);
  // Capturing the failure instead of letting it escape ensures that busy is cleared below.
  auto outcome = co_await attempt(std::move(step));
  Json report;
  if (outcome.failure) {
    log_failure(spdlog::level::err, failure_line, outcome.failure);
    report = empty(classify(outcome.failure));
  } else {
    report = std::move(*outcome.value);
  }
  remember(report);
  busy = nullptr;
  co_return report;
}

}  // namespace pexora::device
