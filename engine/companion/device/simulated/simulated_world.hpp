// Internal to the simulated backend: the one mutex-guarded world of virtual phones that every
// handle points into, what a description turns into, and the handles' factories.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "companion/device/ios_version.hpp"
#include "companion/device/services.hpp"
#include "companion/device/simulated/simulated_services.hpp"

namespace pexora::device::sim {

struct Fault {
  Condition condition;
  std::string text;
};

// The operations a phone's "faults" and "delaysMs" may name.
inline constexpr std::array<std::string_view, 22> kOperations = {
    "connect",       "pair",         "device_values",  "developer_mode",  "image_type",
    "image_mounted", "auto_mount",   "legacy_set",     "legacy_clear",    "lockdown_close",
    "tunnel_create", "tunnel_open",  "tunnel_mount",   "tunnel_close",    "dvt_create",
    "dvt_connect",   "dvt_close",    "channel_create", "channel_connect", "channel_set",
    "channel_clear", "channel_close"};
// The operations of the description's own "faults".
inline constexpr std::array<std::string_view, 1> kListOperations = {"list"};

struct Phone {
  // ---- What the description says (and, for paired and image_mounted, what the phone did) ----
  nlohmann::json description = nlohmann::json::object();  // as last described
  std::string serial;
  bool usb = true;
  bool present = true;
  nlohmann::json name = "iPhone";
  std::string version = "17.4";
  std::string type = "iPhone15,2";
  bool paired = true;
  bool developer_mode = true;
  bool image_mounted = false;
  bool image_available = true;
  bool passcode_locked = false;
  std::string trust = "accept";
  int latency_ms = 0;
  std::map<std::string, int> delays;
  std::map<std::string, Fault> faults;

  // ---- What happened to the phone: kept across descriptions (see keep_history_of) ----
  std::optional<std::pair<double, double>> location;
  int location_owner = 0;  // the developer-tools connection that holds it; 0: legacy service
  SimulatedServices::Counts counts;
  std::deque<std::string> events;  // newest last, at most SimulatedServices::kMaxEvents
  std::optional<double> last_pair_timeout;

  void record(std::string event) {
    if (events.size() >= SimulatedServices::kMaxEvents) events.pop_front();
    events.push_back(std::move(event));
  }

  // Takes over what happened to the phone it replaces, the members of the second group above.
  void keep_history_of(Phone&& earlier) {
    location = earlier.location;
    location_owner = earlier.location_owner;
    counts = earlier.counts;
    events = std::move(earlier.events);
    last_pair_timeout = earlier.last_pair_timeout;
  }
};

struct TunnelState {
  std::string serial;
  bool open = false;
  bool discovery = false;
};

struct DvtState {
  std::string serial;
  int tunnel = 0;
  bool connected = false;
  bool closed = false;
  bool reader = false;
};

struct World {
  mutable std::mutex m;
  std::vector<std::string> order;
  std::map<std::string, Phone> phones;
  std::map<std::string, Fault> list_faults;
  std::map<int, TunnelState> tunnels;
  std::map<int, DvtState> dvts;
  int next_id = 1;
  // The watches of the listing, and the listing they were last told (nothing while a listing
  // fault makes it unknown).
  std::map<int, std::function<void(ListingEvent)>> watches;
  std::optional<std::vector<DeviceEntry>> announced;

  std::vector<DeviceEntry> listing() const {
    std::vector<DeviceEntry> out;
    for (const auto& serial : order) {
      const auto& p = phones.at(serial);
      if (p.present) out.push_back({p.serial, p.usb});
    }
    return out;
  }

  // Tells the watches how the listing changed since they were last told, as a multiplexer
  // announces it: a phone plugged in is attached at the end, one pulled out detached, and a
  // listing fault (the multiplexer out of reach) loses the listing until it clears. A change
  // that is neither (a phone listed again at its old place) is told as the whole listing.
  void announce() {
    std::optional<std::vector<DeviceEntry>> now;
    if (!list_faults.count("list")) now = listing();
    if (now == announced) return;
    std::vector<ListingEvent> events;
    using Kind = ListingEvent::Kind;
    if (!now) {
      events.push_back({Kind::lost, {}});
    } else if (!announced) {
      events.push_back({Kind::listed, *now});
    } else {
      auto kept = *announced;
      for (const auto& entry : *announced) {
        if (std::find(now->begin(), now->end(), entry) == now->end()) {
          events.push_back({Kind::detached, {entry}});
          std::erase(kept, entry);
        }
      }
      for (const auto& entry : *now) {
        if (std::find(kept.begin(), kept.end(), entry) == kept.end()) {
          events.push_back({Kind::attached, {entry}});
          kept.push_back(entry);
        }
      }
      if (kept != *now) events = {{Kind::listed, *now}};
    }
    announced = std::move(now);
    for (const auto& [id, watch] : watches) {
      for (const auto& event : events) watch(event);
    }
  }

  Phone& phone(const std::string& serial) {
    auto it = phones.find(serial);
    if (it == phones.end()) throw std::invalid_argument("no simulated phone " + serial);
    return it->second;
  }
  const Phone& phone(const std::string& serial) const {
    auto it = phones.find(serial);
    if (it == phones.end()) throw std::invalid_argument("no simulated phone " + serial);
    return it->second;
  }

  // A connected phone, or the no-device failure; then the operation's injected fault.
  Phone& reach(const std::string& serial, const std::string& op) {
    auto it = phones.find(serial);
    if (it == phones.end() || !it->second.present) {
      throw ServiceError(Condition::os_io, "The device " + serial + " is no longer connected.");
    }
    fault(it->second, op);
    return it->second;
  }

  static void fault(const Phone& p, const std::string& op) {
    auto f = p.faults.find(op);
    if (f != p.faults.end()) {
      throw ServiceError(f->second.condition,
                         f->second.text.empty() ? "Injected " + op + " failure" : f->second.text);
    }
  }

  // The developer-tools connection dies: its reader ends and its override with it.
  void end_dvt(int id) {
    auto& d = dvts.at(id);
    d.reader = false;
    auto p = phones.find(d.serial);
    if (p != phones.end() && p->second.location_owner == id) {
      p->second.location.reset();
      p->second.location_owner = 0;
    }
  }

  // Unplugged: the phone leaves the listing and its open connections die.
  void unplug(const std::string& serial) {
    phone(serial).present = false;
    for (auto& [id, t] : tunnels) {
      if (t.serial == serial) t.discovery = false;
    }
    for (auto& [id, d] : dvts) {
      if (d.serial == serial && !d.closed) end_dvt(id);
    }
  }

  // The phone ends its developer-tools connections, as when it drops them on its own.
  void end_developer_connections(const std::string& serial) {
    for (auto& [id, d] : dvts) {
      if (d.serial == serial && !d.closed && d.reader) end_dvt(id);
    }
    phone(serial).record("reader_ended");
  }

  // A phone as a new description has it: plugged in when it is new or was unplugged, its
  // members as described, what it did by itself kept unless the description changes it.
  void describe(Phone fresh) {
    const std::string serial = fresh.serial;
    auto it = phones.find(serial);
    if (it == phones.end()) {
      order.push_back(serial);
      phones.emplace(serial, std::move(fresh));
      return;
    }
    Phone& live = it->second;
    const auto changed = [&](const char* key) {
      const auto before = live.description.find(key);
      const auto after = fresh.description.find(key);
      const bool had = before != live.description.end();
      const bool has = after != fresh.description.end();
      return had != has || (had && *before != *after);
    };
    if (!changed("paired")) fresh.paired = live.paired;
    if (!changed("imageMounted")) fresh.image_mounted = live.image_mounted;
    const bool plugged_in = !live.present;
    // A count the description raises (or changes in any way); absent counts as 0.
    const auto drops_of = [](const Phone& phone) {
      return phone.description.value("connectionDrops", nlohmann::json(0));
    };
    const bool drops = live.present && drops_of(live) != drops_of(fresh);
    fresh.keep_history_of(std::move(live));
    live = std::move(fresh);
    if (plugged_in) {  // listed after the phones that stayed, as a multiplexer lists a newcomer
      order.erase(std::find(order.begin(), order.end(), serial));
      order.push_back(serial);
      live.record("plugged_in");
    }
    if (drops) end_developer_connections(serial);
  }

  // Waits out the operation's delay (and the phone's latency when connecting) without the
  // lock, then locks the world.
  std::unique_lock<std::mutex> enter(const std::string& serial, const std::string& op,
                                     bool connect = false) {
    sleep_for(serial, op, connect);
    return std::unique_lock(m);
  }

  void sleep_for(const std::string& serial, const std::string& op, bool connect) {
    int ms = 0;
    {
      std::lock_guard g(m);
      auto it = phones.find(serial);
      if (it == phones.end()) return;
      auto d = it->second.delays.find(op);
      ms = (d == it->second.delays.end() ? 0 : d->second) + (connect ? it->second.latency_ms : 0);
    }
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

// ---- Descriptions (simulated_description.cpp) ---------------------------------------------

// A phone from its description; throws std::invalid_argument naming what is wrong.
Phone described_phone(const nlohmann::json& j);
// Applies the members an edit names to a phone; throws std::invalid_argument.
void apply_members(Phone& p, const nlohmann::json& j);
// The description's own "faults" (of the listing).
std::map<std::string, Fault> listing_faults(const nlohmann::json& j);

// ---- Handles (simulated_handles.cpp) ------------------------------------------------------

std::unique_ptr<Lockdown> make_lockdown(std::shared_ptr<World> world, std::string serial,
                                        bool paired);
std::unique_ptr<Tunnel> make_tunnel(std::shared_ptr<World> world, std::string serial, int id);

}  // namespace pexora::device::sim
