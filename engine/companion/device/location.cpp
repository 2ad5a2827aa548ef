// Setting and clearing the simulated location: one shot before iOS 17, a held developer
// connection from iOS 17 on.
#include "base/log.hpp"
#include "companion/device/device_internal.hpp"

namespace pexora::device {

using detail::float_text;
using logging::log;
using logging::log_failure;

// ---- Operations -------------------------------------------------------------------------

Task<Json> Device::Impl::set_location(Json latitude, Json longitude, Udid udid, bool drive) {
  co_return co_await locked_change(std::move(latitude), std::move(longitude), std::move(udid),
                                   false, drive);
}

Task<Json> Device::Impl::clear_location(Udid udid, bool drive) {
  // The zeros are placeholders: with `clear` true, change_location skips validation and never
  // looks at them.
  co_return co_await locked_change(0.0, 0.0, std::move(udid), true, drive);
}

// The shared path of setting and clearing. An ordinary change is refused while a drive holds the
// phone and may be answered "busy"; a drive's own change skips both answers and simply waits for
// the lock.
Task<Json> Device::Impl::locked_change(Json latitude, Json longitude, Udid udid, bool clear,
                                       bool drive) {
  if (!drive) {
    auto blocked = drive_blocked();
    if (!blocked.is_null()) co_return empty(std::move(blocked));
    if (!co_await lock_for_change()) co_return busy_report();
  } else {
    co_await lock.lock();
  }
  AsyncLock::Guard guard(lock);
  if (!drive) {
    // A drive may have claimed the phone while this change waited behind a status read.
    auto blocked = drive_blocked();
    if (!blocked.is_null()) co_return empty(std::move(blocked));
  }
  // The task refers to this coroutine's own parameters, so it has to be awaited before this frame
  // ends, as the next statement does.
  auto change = change_location(latitude, longitude, udid, clear);
  co_return co_await locked_report(clear ? "clear" : "set", "Location simulation failed",
                                   std::move(change));
}

// Runs with the work lock held by locked_change, which is why it reads the status through the
// unlocked variant. A change that fails still answers with a full status report where one can be
// read, with the failure put in its "error" field.
Task<Json> Device::Impl::change_location(const Json& latitude_in, const Json& longitude_in,
                                         const Udid& udid, bool clear) {
  double latitude = 0.0, longitude = 0.0;
  if (!clear) {
    // C++ does not allow co_await inside a catch handler, so the exception is copied out and the
    // status is read after the handler has ended.
    std::optional<InvalidValue> invalid;
    try {
      const auto c = detail::validate(latitude_in, longitude_in);
      latitude = c.latitude;
      longitude = c.longitude;
    } catch (const InvalidValue& e) {
      invalid = e;
    }
    if (invalid) {
      auto report = co_await read_status_unlocked(udid);
      report["error"] = classify(*invalid);
      co_return report;
    }
  }

  auto selected = co_await select_or_answer(udid);
  if (!selected.answer.is_null()) co_return selected.answer;
  const auto serial = *selected.selection.serial;

  // The attempt hands a failure back as a value, which lets the error path below await a fresh
  // status.
  auto change = apply(serial, latitude, longitude, clear);
  const auto applied = co_await attempt(std::move(change));
  if (applied.failure) {
    log_failure(spdlog::level::err, "Location simulation failed", applied.failure);
    const auto error = classify(applied.failure);
    const Udid phone = serial;  // outlives the read, which keeps a reference to it
    auto read = read_status_unlocked(phone);
    auto refreshed = co_await attempt(std::move(read));
    // The change's own error replaces whatever error the status read reported, because that is
    // what the caller asked about.
    if (!refreshed.failure) {
      (*refreshed.value)["error"] = error;
      co_return std::move(*refreshed.value);
    }
    log_failure(spdlog::level::err, "Status refresh failed after a simulation error",
                refreshed.failure);
    // Even the status could not be read, so the answer is built from what the selection already
    // told: the serial, the device count and the first error.
    co_return detail::partial(serial, selected.selection.count, error);
  }

  // Reached only after apply succeeded, so a failed change never alters this record.
  simulations.settle(serial, latitude, longitude, clear);

  auto report = co_await read_status_unlocked(serial);
  if (clear) {
    report["simulated"] = nullptr;
    // The clear itself has succeeded, so trouble in the follow-up read is logged and not reported
    // as a failed clear.
    if (!report["error"].is_null()) {
      log().warn("Clear succeeded, but the follow-up status was {}", report["error"].dump());
      report["error"] = nullptr;
    }
    co_return report;
  }

  // Assume a held connection is needed until a readable version says otherwise: "16.4" turns this
  // off, while "17.4", an unreadable text or a missing device leaves it on.
  bool needs_held = true;
  const auto& device = report["device"];
  if (device.is_object() && device.at("productVersion").is_string()) {
    const auto version = parse_ios_version(device.at("productVersion").get<std::string>());
    needs_held = !version.well_formed || needs_developer_tunnel(version);
  }
  // The connection may have closed between the set and this point, and then the location is not
  // reported as simulated. An error the status read already found is kept; the general one only
  // fills an empty field.
  if (needs_held && !simulations.live(serial)) {
    simulations.forget_one_shot(serial);
    report["simulated"] = nullptr;
    if (report["error"].is_null()) {
      report["error"] = error_object("device_error", detail::kConnectionClosed);
    }
    co_return report;
  }
  if (!report["error"].is_null()) {
    log().warn("Simulation succeeded, but the follow-up status was {}", report["error"].dump());
    report["error"] = nullptr;
  }
  report["simulated"] = simulations.value(serial);
  co_return report;
}

// Chooses the way to make the change. A live held simulation is updated or ended directly, without
// preparing the phone again; otherwise the version found by prepare decides between the legacy
// service and a developer connection.
Task<void> Device::Impl::apply(const std::string& serial, double latitude, double longitude,
                               bool clear) {
  if (auto held = simulations.live(serial)) {
    if (clear) {
      co_await simulations.end(serial);
    } else {
      co_await simulations.update(std::move(held), latitude, longitude);
    }
    co_return;
  }
  // A held simulation that has died is dropped before the phone is prepared anew.
  if (simulations.holds(serial)) co_await simulations.drop(serial);

  const auto prepared = co_await prepare(serial);
  if (!needs_developer_tunnel(prepared.version)) {
    co_await apply_legacy(serial, latitude, longitude, clear);
  } else if (clear) {
    co_await clear_temporary(serial, prepared.needs_tunnel_mount);
  } else {
    co_await open_held(serial, latitude, longitude, prepared.needs_tunnel_mount);
  }
}

// Checks pairing, version and Developer Mode, then mounts the disk image, in one worker job. The
// lambda captures by reference, which holds because this coroutine stays suspended until the job
// is done.
Task<Device::Impl::Prepared> Device::Impl::prepare(const std::string& serial) {
  co_return co_await pool.run([&] {
    auto lockdown = services->connect(serial, false, std::nullopt);
    Prepared p;
    try {
      if (!lockdown->paired()) {
        throw ServiceError(Condition::not_paired, "This computer is not paired with the iPhone.");
      }
      const auto values = lockdown->device_values();
      const auto it = values.is_object() ? values.find("ProductVersion") : values.end();
      // A missing, non-text or empty version is refused here, before it could be parsed as 0 and
      // mistaken for an old iOS that takes the legacy path.
      if (it == values.end() || !it->is_string() || it->get<std::string>().empty()) {
        throw ServiceError(Condition::layer, "The iPhone did not report an iOS version.");
      }
      if (lockdown->has_developer_mode_setting() && !lockdown->developer_mode_status()) {
        throw ServiceError(Condition::developer_mode_off, "Developer Mode is not enabled.");
      }
      const auto text = lockdown->product_version();
      p.version = parse_ios_version(text);
      if (!p.version.well_formed) {
        throw ServiceError(Condition::layer,
                           "The iPhone reported an iOS version that cannot be read: " + text);
      }
      if (!needs_developer_tunnel(p.version)) {
        lockdown->auto_mount();
      } else {
        try {
          lockdown->auto_mount();
        } catch (const ServiceError& e) {
          // From iOS 17 on, this one condition is not a failure: it is passed on as a flag so that
          // the mount happens once the tunnel is open. Other conditions still end the preparation.
          if (e.condition() != Condition::tunnel_required) throw;
          p.needs_tunnel_mount = true;
        }
      }
    } catch (...) {
      // The connection is closed on the failing path as well as on the normal one below, and the
      // original exception goes on to the caller.
      close_lockdown(*lockdown);
      throw;
    }
    close_lockdown(*lockdown);
    return p;
  });
}

// Needs no connection afterwards: the lockdown connection is closed as soon as the command has
// been sent, whether it worked or threw.
Task<void> Device::Impl::apply_legacy(const std::string& serial, double latitude, double longitude,
                                      bool clear) {
  co_await pool.run([&] {
    auto lockdown = services->connect(serial, false, std::nullopt);
    try {
      if (clear) {
        lockdown->legacy_clear();
      } else {
        lockdown->legacy_set(latitude, longitude);
      }
    } catch (...) {
      close_lockdown(*lockdown);
      throw;
    }
    close_lockdown(*lockdown);
  });
}

Task<void> Device::Impl::open_held(const std::string& serial, double latitude, double longitude,
                                   bool needs_tunnel_mount) {
  // Simulations held for other phones are ended before this one is opened.
  co_await simulations.end_others(serial);
  auto connections = co_await pool.run([&] {
    return open_connections(*services, serial, needs_tunnel_mount, kFailedOpenLines,
                            [&](LocationChannel& c) { c.set(latitude, longitude); });
  });
  // The record takes over the connections by move, and from then on the simulation lasts as long
  // as they are kept open.
  auto held = std::make_shared<HeldSimulation>();
  held->serial = serial;
  held->connections = std::move(connections);
  held->latitude = latitude;
  held->longitude = longitude;
  co_await simulations.add(std::move(held));
  log().info("Holding the developer connection so {} stays at {}, {}.", serial,
             float_text(latitude), float_text(longitude));
}

// Clears a phone from iOS 17 on for which no live simulation is held: a connection is opened just
// for the clear and closed again in the same job, so nothing is added to the simulations.
Task<void> Device::Impl::clear_temporary(const std::string& serial, bool needs_tunnel_mount) {
  co_await pool.run([&] {
    auto connections = open_connections(*services, serial, needs_tunnel_mount, kCloseLines,
                                        [](LocationChannel& c) { c.clear(); });
    close_connections(connections, kCloseLines);
  });
}

Task<void> Device::Impl::release_simulations() {
  // Changes still waiting behind a status read answer "busy" rather than run now.
  lock.turn_away();
  co_await lock.lock();
  AsyncLock::Guard guard(lock);
  // A second call finds the flag set and returns, so the simulations are ended only once.
  if (released) co_return;
  released = true;
  co_await simulations.end_all("Clearing the simulated location while shutting down failed");
  reset_drive();
}

}  // namespace pexora::device
