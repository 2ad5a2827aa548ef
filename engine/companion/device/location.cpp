// Setting and clearing the simulated location: one shot before iOS 17, a held developer
// connection from iOS 17 on.
#include "companion/device/device_internal.hpp"
#include "companion/logging_setup.hpp"

namespace pexora::device {

using detail::float_text;
using logging::log;
using logging::log_failure;

namespace {

template <class T>
void close_logged(T* object, const char* message) {
  if (!object) return;
  try {
    object->close();
  } catch (const std::exception& e) {
    log_failure(spdlog::level::info, message, e);
  }
}

// Opens the developer tunnel and, on it, the developer-tools connection and the location
// channel. On failure closes whatever was created (with the given log lines) and rethrows.
struct Opened {
  std::unique_ptr<Tunnel> tunnel;
  std::unique_ptr<DeveloperTools> dvt;
  std::unique_ptr<LocationChannel> channel;
};

struct CloseLines {
  const char* channel;
  const char* dvt;
  const char* tunnel;
};

constexpr CloseLines kFailedOpenLines{"Closing a failed location simulation channel failed",
                                      "Closing a failed DVT connection failed",
                                      "Closing a failed developer tunnel failed"};
constexpr CloseLines kCloseLines{"Closing the location simulation channel failed",
                                 "Closing the DVT connection failed",
                                 "Closing the developer tunnel failed"};

void close_all(Opened& o, const CloseLines& lines) {
  close_logged(o.channel.get(), lines.channel);
  close_logged(o.dvt.get(), lines.dvt);
  close_logged(o.tunnel.get(), lines.tunnel);
}

// Runs on a worker: tunnel, optional mount over it, connection, channel; then `use`.
template <class Use>
Opened open_channel(Services& services, const std::string& serial, bool needs_tunnel_mount,
                    const CloseLines& lines, Use use) {
  Opened o;
  o.tunnel = services.tunnel(serial);
  try {
    o.tunnel->open();
    if (needs_tunnel_mount) o.tunnel->auto_mount();
    o.dvt = o.tunnel->developer_tools();
    o.dvt->connect();
    o.channel = o.dvt->location_channel();
    o.channel->connect();
    use(*o.channel);
  } catch (...) {
    close_all(o, lines);
    throw;
  }
  return o;
}

void close_lockdown(Lockdown& lockdown) {
  close_logged(&lockdown, "Closing the lockdown connection failed");
}

}  // namespace

// ---- Operations -------------------------------------------------------------------------

Task<Json> Device::Impl::set_location(Json latitude, Json longitude, Udid udid, bool drive) {
  co_return co_await locked_change(std::move(latitude), std::move(longitude), std::move(udid),
                                   false, drive);
}

Task<Json> Device::Impl::clear_location(Udid udid, bool drive) {
  co_return co_await locked_change(0.0, 0.0, std::move(udid), true, drive);
}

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
  busy = clear ? "clear" : "set";
  Json report;
  std::exception_ptr failure;
  try {
    report = co_await change_location(latitude, longitude, udid, clear);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log_failure(spdlog::level::err, "Location simulation failed", failure);
    report = empty(classify(failure));
  }
  remember(report);
  busy = nullptr;
  co_return report;
}

Task<Json> Device::Impl::change_location(const Json& latitude_in, const Json& longitude_in,
                                         const Udid& udid, bool clear) {
  double latitude = 0.0, longitude = 0.0;
  if (!clear) {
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

  std::exception_ptr failure;
  try {
    co_await apply(serial, latitude, longitude, clear);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log_failure(spdlog::level::err, "Location simulation failed", failure);
    const auto error = classify(failure);
    std::exception_ptr refresh_failure;
    try {
      auto report = co_await read_status_unlocked(serial);
      report["error"] = error;
      co_return report;
    } catch (...) {
      refresh_failure = std::current_exception();
    }
    log_failure(spdlog::level::err, "Status refresh failed after a simulation error",
                refresh_failure);
    co_return detail::partial(serial, selected.selection.count, error);
  }

  if (clear || sessions.count(serial)) {
    simulated.erase(serial);
  } else {
    simulated[serial] = {latitude, longitude};
  }

  auto report = co_await read_status_unlocked(serial);
  if (clear) {
    report["simulated"] = nullptr;
    if (!report["error"].is_null()) {
      log().warn("Clear succeeded, but the follow-up status was {}", report["error"].dump());
      report["error"] = nullptr;
    }
    co_return report;
  }

  bool needs_held = true;
  const auto& device = report["device"];
  if (device.is_object() && device.at("productVersion").is_string()) {
    const auto version = parse_ios_version(device.at("productVersion").get<std::string>());
    needs_held = !version.well_formed || needs_developer_tunnel(version);
  }
  const auto held = sessions.find(serial);
  if (needs_held && (held == sessions.end() || !session_alive(*held->second))) {
    simulated.erase(serial);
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
  report["simulated"] = simulation_value(serial);
  co_return report;
}

Task<void> Device::Impl::apply(const std::string& serial, double latitude, double longitude,
                               bool clear) {
  auto it = sessions.find(serial);
  if (it != sessions.end() && session_alive(*it->second)) {
    if (clear) {
      co_await clear_held(serial);
    } else {
      co_await update_held(it->second, latitude, longitude);
    }
    co_return;
  }
  if (it != sessions.end()) co_await drop_session(serial);

  const auto prepared = co_await prepare(serial);
  if (!needs_developer_tunnel(prepared.version)) {
    co_await apply_legacy(serial, latitude, longitude, clear);
  } else if (clear) {
    co_await clear_temporary(serial, prepared.needs_tunnel_mount);
  } else {
    co_await open_held(serial, latitude, longitude, prepared.needs_tunnel_mount);
  }
}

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
          if (e.condition() != Condition::tunnel_required) throw;
          p.needs_tunnel_mount = true;
        }
      }
    } catch (...) {
      close_lockdown(*lockdown);
      throw;
    }
    close_lockdown(*lockdown);
    return p;
  });
}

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
  std::vector<std::string> others;
  for (const auto& [other, held] : sessions) {
    if (other != serial) others.push_back(other);
  }
  for (const auto& other : others) co_await clear_held(other);

  auto opened = co_await pool.run([&] {
    return open_channel(*services, serial, needs_tunnel_mount, kFailedOpenLines,
                        [&](LocationChannel& c) { c.set(latitude, longitude); });
  });
  auto held = std::make_shared<HeldSimulation>();
  held->serial = serial;
  held->tunnel = std::move(opened.tunnel);
  held->dvt = std::move(opened.dvt);
  held->simulation = std::move(opened.channel);
  held->latitude = latitude;
  held->longitude = longitude;
  sessions[serial] = std::move(held);
  log().info("Holding the developer connection so {} stays at {}, {}.", serial,
             float_text(latitude), float_text(longitude));
}

Task<void> Device::Impl::update_held(Held held, double latitude, double longitude) {
  std::exception_ptr failure;
  try {
    co_await pool.run([&] {
      std::lock_guard in_use(held->use);
      held->simulation->set(latitude, longitude);
    });
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await drop_held(held);
    std::rethrow_exception(failure);
  }
  held->latitude = latitude;
  held->longitude = longitude;
  log().info("Updated the simulated location for {} to {}, {}.", held->serial, float_text(latitude),
             float_text(longitude));
}

Task<void> Device::Impl::clear_held(const std::string& serial) {
  co_await end_held(serial,
                    "Stopping location simulation failed; closing the developer connection");
}

Task<void> Device::Impl::end_held(const std::string& serial, std::string_view clear_failed_line) {
  auto it = sessions.find(serial);
  if (it != sessions.end() && session_alive(*it->second)) {
    auto held = it->second;
    try {
      co_await pool.run([&] {
        std::lock_guard in_use(held->use);
        held->simulation->clear();
      });
    } catch (const std::exception& e) {
      log_failure(spdlog::level::info, clear_failed_line, e);
    }
  }
  co_await drop_session(serial);
}

Task<void> Device::Impl::clear_temporary(const std::string& serial, bool needs_tunnel_mount) {
  co_await pool.run([&] {
    Opened o;
    std::exception_ptr failure;
    try {
      o = open_channel(*services, serial, needs_tunnel_mount, kCloseLines,
                       [](LocationChannel& c) { c.clear(); });
    } catch (...) {
      failure = std::current_exception();  // open_channel closed what it had opened
    }
    if (failure) std::rethrow_exception(failure);
    close_all(o, kCloseLines);
  });
}

Task<void> Device::Impl::drop_session(const std::string& serial) {
  Held held;
  if (auto it = sessions.find(serial); it != sessions.end()) {
    held = std::move(it->second);
    sessions.erase(it);
  }
  simulated.erase(serial);
  if (held) co_await close_session(std::move(held));
}

Task<void> Device::Impl::drop_held(const Held& held) {
  auto it = sessions.find(held->serial);
  if (it != sessions.end() && it->second == held) {
    co_await drop_session(held->serial);
  } else {
    co_await close_session(held);
  }
}

Task<void> Device::Impl::close_session(Held held) {
  if (held->closed) co_return;
  held->closed = true;
  co_await pool.run([&] {
    std::lock_guard in_use(held->use);
    close_logged(held->simulation.get(), kCloseLines.channel);
    close_logged(held->dvt.get(), kCloseLines.dvt);
    close_logged(held->tunnel.get(), kCloseLines.tunnel);
  });
}

bool Device::Impl::session_alive(const HeldSimulation& held) const {
  return !held.closed && held.tunnel && held.tunnel->has_discovery() && held.dvt &&
         !held.dvt->closed() && held.dvt->reader_running();
}

bool Device::Impl::any_alive() const {
  for (const auto& [serial, held] : sessions) {
    if (session_alive(*held)) return true;
  }
  return false;
}

Task<void> Device::Impl::drop_absent(const std::set<std::string>& present) {
  std::vector<std::string> gone;
  for (const auto& [serial, held] : sessions) {
    if (!present.count(serial)) gone.push_back(serial);
  }
  for (const auto& serial : gone) {
    log().info("The iPhone {} disconnected. Closing its simulated location.", serial);
    co_await drop_session(serial);
  }
}

Task<Json> Device::Impl::retire_if_dead(const std::string& serial) {
  auto it = sessions.find(serial);
  if (it == sessions.end() || session_alive(*it->second)) co_return nullptr;
  log().warn("The held location simulation for {} is closed.", serial);
  co_await drop_session(serial);
  co_return error_object("device_error", detail::kConnectionClosed);
}

Json Device::Impl::simulation_value(const std::string& serial) const {
  if (auto it = sessions.find(serial); it != sessions.end()) {
    if (!session_alive(*it->second)) return nullptr;
    return detail::coordinates_json(it->second->latitude, it->second->longitude);
  }
  if (auto it = simulated.find(serial); it != simulated.end()) {
    return detail::coordinates_json(it->second.latitude, it->second.longitude);
  }
  return nullptr;
}

Task<void> Device::Impl::release_simulations() {
  // Changes still waiting behind a status read answer "busy" rather than run now.
  lock.turn_away();
  co_await lock.lock();
  AsyncLock::Guard guard(lock);
  if (released) co_return;
  released = true;
  std::vector<std::string> serials;
  for (const auto& [serial, held] : sessions) serials.push_back(serial);
  for (const auto& serial : serials) {
    if (!sessions.count(serial)) continue;
    co_await end_held(serial, "Clearing the simulated location while shutting down failed");
  }
  reset_drive();
}

}  // namespace pexora::device
