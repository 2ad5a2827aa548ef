// Drive mode: a client-owned claim on the phone's location, moved point by point over the
// held developer connection without the work lock.
#include <cstdint>

#include "base/log.hpp"
#include "companion/device/device_internal.hpp"

namespace pexora::device {

using logging::log;
using logging::log_failure;

namespace {

Json with_count(Json report, long count) {
  report["deviceCount"] = count;
  return report;
}

}  // namespace

void Device::Impl::reset_drive() {
  drive_token.reset();
  drive_position.reset();
}

void Device::Impl::touch_drive(double latitude, double longitude) {
  drive_position = detail::Coordinates{latitude, longitude};
  drive_touched = clock();
}

Json Device::Impl::drive_state() {
  if (!drive_token) return nullptr;
  const double idle = clock() - drive_touched;
  if (idle > detail::kDriveIdleExpirySeconds && !simulations.any_live()) {
    log().info("Releasing an abandoned drive that has been idle for {:.0f} seconds.", idle);
    reset_drive();
    return nullptr;
  }
  Json d = Json::object();
  d["token"] = *drive_token;
  d["latitude"] = drive_position ? Json(drive_position->latitude) : Json();
  d["longitude"] = drive_position ? Json(drive_position->longitude) : Json();
  d["updatedAt"] = static_cast<std::int64_t>(drive_touched * 1000.0);
  return d;
}

Json Device::Impl::drive_blocked() {
  if (drive_state().is_null()) return nullptr;
  return error_object("drive_active",
                      "A drive simulation is controlling the iPhone. Stop the drive first.");
}

Task<Json> Device::Impl::drive_location(Json latitude_in, Json longitude_in, std::string token,
                                        bool reopen, Udid udid) {
  detail::Coordinates c;
  try {
    c = detail::validate(latitude_in, longitude_in);
  } catch (const InvalidValue& e) {
    co_return empty(classify(e));
  }

  const auto conflict = [] {
    return empty(error_object("drive_conflict",
                              "Another drive simulation is already controlling the iPhone."));
  };
  const auto claim = drive_state();
  if (!claim.is_null() && claim["token"] != token) co_return conflict();
  const bool claiming = claim.is_null();
  if (claiming && !reopen) {
    co_return empty(error_object(
        "session_lost", "The drive's connection to the iPhone ended. Resume to reconnect."));
  }
  if (claiming && simulations.any_active()) {
    co_return empty(
        error_object("static_active",
                     "A fixed simulated location is active. Clear it before starting a drive."));
  }

  // A point of an active drive on a live held simulation is selected and set on the quick path;
  // otherwise the phone is selected as usual.
  Held candidate = claiming ? nullptr : simulations.any_live();
  Selection selection;
  if (candidate) {
    auto quick = co_await quick_point(std::move(candidate), c.latitude, c.longitude, udid);
    if (!quick.report.is_null()) co_return quick.report;
    selection = std::move(quick.selection);
  } else {
    auto selected = co_await select_or_answer(udid);
    if (!selected.answer.is_null()) co_return selected.answer;
    selection = std::move(selected.selection);
  }
  const auto serial = *selection.serial;
  const auto count = selection.count;

  if (auto held = claiming ? nullptr : simulations.live(serial)) {
    Outcome<void> updated;
    {
      co_await drive_lock.lock();
      AsyncLock::Guard guard(drive_lock);
      auto update = simulations.update(std::move(held), c.latitude, c.longitude);
      updated = co_await attempt(std::move(update));
    }
    if (updated.failure) {
      log_failure(spdlog::level::err, "Drive location update failed", updated.failure);
      co_return with_count(empty(classify(updated.failure)), count);
    }
    touch_drive(c.latitude, c.longitude);
    auto report = with_count(empty(), count);
    report["simulated"] = detail::coordinates_json(c.latitude, c.longitude);
    co_return report;
  }

  if (!reopen && !simulations.one_shot(serial)) {
    co_return empty(error_object("session_lost",
                                 "The simulated location stopped because the developer connection "
                                 "closed."));
  }

  if (claiming) {
    // The selection above waited: another drive may have claimed the phone meanwhile.
    if (drive_token && *drive_token != token) co_return conflict();
    drive_token = token;
    drive_touched = clock();
  }

  auto report = co_await set_location(c.latitude, c.longitude, std::move(udid), true);
  if (!report["error"].is_null()) {
    if (claiming && drive_token == token) reset_drive();
    co_return report;
  }
  touch_drive(c.latitude, c.longitude);
  co_return report;
}

// The selection of a drive point and the quick update. The phone is selected as usual (from the
// listing in memory while it is current, without a worker), and the held channel is set only
// when the held phone is the one chosen and its connection is still alive; then the held
// simulation's record (or its closing after a failure). The drive lock covers the selection,
// the set and that bookkeeping; the work lock is never taken.
Task<Device::Impl::QuickPoint> Device::Impl::quick_point(Held held, double latitude,
                                                         double longitude, const Udid& udid) {
  QuickPoint out;
  co_await drive_lock.lock();
  AsyncLock::Guard guard(drive_lock);

  auto selected = co_await select_or_answer(udid);
  if (!selected.answer.is_null()) {
    out.report = std::move(selected.answer);
    co_return out;
  }
  out.selection = std::move(selected.selection);
  if (out.selection.serial != held->serial) co_return out;

  auto set = simulations.quick_set(held, latitude, longitude);
  auto outcome = co_await attempt(std::move(set));
  if (!outcome.failure && !*outcome.value) co_return out;  // not alive: nothing was sent

  const auto count = out.selection.count;
  if (outcome.failure) {
    co_await simulations.drop(held);
    log_failure(spdlog::level::err, "Drive location update failed", outcome.failure);
    out.report = with_count(empty(classify(outcome.failure)), count);
    co_return out;
  }
  simulations.updated(*held, latitude, longitude);
  touch_drive(latitude, longitude);
  out.report = with_count(empty(), count);
  out.report["simulated"] = detail::coordinates_json(latitude, longitude);
  co_return out;
}

Json Device::Impl::drive_conflict_check(const std::string& token, bool force) {
  const auto claim = drive_state();
  if (!claim.is_null() && claim["token"] != token && !force) {
    return empty(
        error_object("drive_conflict", "Another drive simulation is controlling the iPhone."));
  }
  return nullptr;
}

Task<Json> Device::Impl::drive_release(std::string token, bool force, Udid udid) {
  auto conflict = drive_conflict_check(token, force);
  if (!conflict.is_null()) co_return conflict;
  reset_drive();
  co_return co_await read_status(udid);
}

Task<Json> Device::Impl::drive_clear(std::string token, bool force, Udid udid) {
  auto conflict = drive_conflict_check(token, force);
  if (!conflict.is_null()) co_return conflict;
  auto report = co_await clear_location(std::move(udid), true);
  if (report["error"].is_null()) reset_drive();
  co_return report;
}

}  // namespace pexora::device
