// The simulated device-services backend: one mutex-guarded world of virtual phones; every
// object (lockdown, tunnel, developer-tools connection, channel) is a handle into it.
#include "companion/device/simulated/simulated_services.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "companion/device/ios_version.hpp"
#include "companion/device/simulated/simulated_world.hpp"

namespace pexora::device {

// ---- Services --------------------------------------------------------------------------

SimulatedServices::SimulatedServices(const nlohmann::json& description)
    : world_(std::make_shared<sim::World>()) {
  // The first description takes the same path as later ones, applied to an empty world; if it is
  // refused, the constructor throws and no object exists.
  apply_description(description);
}

// Works in two phases: the description is first read into local values without the lock, then
// applied under one lock. Anything that can refuse the description belongs in the first phase, or
// a bad one would leave the world half changed.
void SimulatedServices::apply_description(const nlohmann::json& description) {
  if (!description.is_object()) throw std::invalid_argument("the description is a JSON object");
  std::map<std::string, sim::Fault> list_faults;
  if (description.contains("faults")) {
    list_faults = sim::listing_faults(description["faults"]);
  }
  // A missing "phones" counts as an empty list, so the description {} unplugs the phones that are
  // present. Missing "faults" likewise clear the listing faults.
  const auto phones = description.find("phones");
  if (phones != description.end() && !phones->is_array()) {
    throw std::invalid_argument("\"phones\" must be an array");
  }
  std::vector<sim::Phone> described;
  std::set<std::string> serials;
  if (phones != description.end()) {
    for (const auto& j : *phones) {
      described.push_back(sim::described_phone(j));
      if (!serials.insert(described.back().serial).second) {
        throw std::invalid_argument("the phone " + described.back().serial + " is described twice");
      }
    }
  }

  std::lock_guard g(world_->m);
  world_->list_faults = std::move(list_faults);
  // Phones already unplugged are skipped, so they are not unplugged again.
  for (const auto& [serial, p] : world_->phones) {
    if (p.present && serials.count(serial) == 0) world_->unplug(serial);
  }
  for (auto& p : described) world_->describe(std::move(p));
  // One announcement after all the changes, so no listing from halfway through is announced.
  world_->announce();
}

// Handles and watches share ownership of the world, so it lives on until the last of them is gone.
SimulatedServices::~SimulatedServices() = default;

std::vector<DeviceEntry> SimulatedServices::list_devices() {
  std::lock_guard g(world_->m);
  auto f = world_->list_faults.find("list");
  if (f != world_->list_faults.end()) {
    throw ServiceError(f->second.condition,
                       f->second.text.empty() ? "Injected list failure" : f->second.text);
  }
  return world_->listing();
}

namespace sim {
namespace {

class SimWatch : public DeviceWatch {
 public:
  SimWatch(std::shared_ptr<World> w, int id) : w_(std::move(w)), id_(id) {}
  // Ends the subscription. Taking the lock lets an announcement in progress finish first, and it
  // means that a callback must not destroy its own watch.
  ~SimWatch() override {
    std::lock_guard g(w_->m);
    w_->watches.erase(id_);
  }

 private:
  std::shared_ptr<World> w_;
  int id_;
};

}  // namespace
}  // namespace sim

std::unique_ptr<DeviceWatch> SimulatedServices::watch_devices(
    std::function<void(ListingEvent)> announce) {
  std::lock_guard g(world_->m);
  // A new watcher first gets the listing last announced, if there is one. The same lock covers the
  // registration, so no change can slip in between. The callback runs with the lock held and must
  // not call back into these services.
  if (world_->announced) announce({ListingEvent::Kind::listed, *world_->announced});
  const int id = world_->next_id++;
  world_->watches.emplace(id, std::move(announce));
  return std::make_unique<sim::SimWatch>(world_, id);
}

std::unique_ptr<Lockdown> SimulatedServices::connect(const std::string& serial, bool autopair,
                                                     std::optional<double> pair_timeout_seconds) {
  {
    // An unknown or unplugged phone fails at once, before any delay. The lock is let go afterwards
    // so that other threads can work during the waits.
    std::lock_guard g(world_->m);
    auto it = world_->phones.find(serial);
    if (it == world_->phones.end() || !it->second.present) {
      throw ServiceError(Condition::no_device, "No device with serial " + serial + ".");
    }
  }
  world_->sleep_for(serial, "connect", true);
  // The pairing delay applies just when this call is going to pair. paired() takes the lock
  // itself, so it has to be called before the lock below.
  if (autopair && !paired(serial)) world_->sleep_for(serial, "pair", false);
  std::lock_guard g(world_->m);
  // The phone may have been unplugged or changed during the waits, so it is looked up again and
  // its pairing is read afresh.
  auto& p = world_->reach(serial, "connect");
  p.record("connect");
  if (!p.paired && autopair) {
    // The timeout is noted for last_pair_timeout() before any refusal, so it can be read after a
    // failed pairing too. It does not limit a wait here.
    p.last_pair_timeout = pair_timeout_seconds;
    // The injected fault goes first, then the passcode, then the dialog's answer. A locked phone
    // with "trustDialog": "deny" therefore reports password_required; "accept" passes all the
    // checks.
    sim::World::fault(p, "pair");
    if (p.passcode_locked || p.trust == "locked") {
      throw ServiceError(Condition::password_required,
                         "The device is locked with a passcode. Unlock it to pair.");
    }
    if (p.trust == "deny") throw ServiceError(Condition::trust_denied, "The user denied pairing.");
    if (p.trust == "pending") {
      throw ServiceError(Condition::pairing_pending, "The trust dialog awaits an answer.");
    }
    p.paired = true;
    p.record("paired");
  }
  // Reached when no pairing was refused. Without autopair an unpaired phone also gets a
  // connection, whose paired() is false.
  ++p.counts.lockdowns_open;
  ++p.counts.lockdowns_opened;
  return sim::make_lockdown(world_, serial, p.paired);
}

std::unique_ptr<Tunnel> SimulatedServices::tunnel(const std::string& serial) {
  auto g = world_->enter(serial, "tunnel_create");
  world_->reach(serial, "tunnel_create");
  const int id = world_->next_id++;
  // The state is stored before the handle is made, because the handle finds it by id. Tunnels,
  // developer-tools connections and watches draw their ids from one counter.
  world_->tunnels[id] = sim::TunnelState{serial, false, false};
  return sim::make_tunnel(world_, serial, id);
}

void SimulatedServices::add_phone(const nlohmann::json& phone) {
  // described_phone() insists on a serial, so a single member can just be that. For a known phone,
  // {"serial": "A"} then sets it present and keeps its pairing, image and faults.
  const bool serial_only = phone.is_object() && phone.size() == 1;
  sim::Phone p = sim::described_phone(phone);
  std::lock_guard g(world_->m);
  auto it = world_->phones.find(p.serial);
  if (it != world_->phones.end() && serial_only) {
    it->second.present = true;
    world_->announce();
    return;
  }
  // A replaced phone keeps its place in the order, and its serial is not entered twice.
  if (it == world_->phones.end()) world_->order.push_back(p.serial);
  world_->phones[p.serial] = std::move(p);
  world_->announce();
}

void SimulatedServices::remove_phone(const std::string& serial) {
  std::lock_guard g(world_->m);
  world_->unplug(serial);
  world_->announce();
}

void SimulatedServices::update_phone(const std::string& serial, const nlohmann::json& members) {
  std::lock_guard g(world_->m);
  auto& p = world_->phone(serial);
  sim::apply_members(p, members);
  // Merged after apply_members() has accepted the members, so refused ones do not enter the
  // description. Top-level keys are replaced whole, as "faults" and "delaysMs" are on the phone.
  p.description.update(members);
  world_->announce();
}

void SimulatedServices::set_fault(const std::string& serial, const std::string& operation,
                                  Condition condition, std::string text) {
  std::lock_guard g(world_->m);
  auto& faults = serial.empty() ? world_->list_faults : world_->phone(serial).faults;
  faults[operation] = sim::Fault{condition, std::move(text)};
  // A "list" fault changes what watchers may see, so setting or clearing a fault is followed by an
  // announcement.
  world_->announce();
}

void SimulatedServices::clear_fault(const std::string& serial, const std::string& operation) {
  std::lock_guard g(world_->m);
  auto& faults = serial.empty() ? world_->list_faults : world_->phone(serial).faults;
  faults.erase(operation);
  world_->announce();
}

void SimulatedServices::end_developer_connection(const std::string& serial) {
  std::lock_guard g(world_->m);
  world_->end_developer_connections(serial);
}

void SimulatedServices::lose_discovery(const std::string& serial) {
  std::lock_guard g(world_->m);
  for (auto& [id, t] : world_->tunnels) {
    if (t.serial != serial || !t.discovery) continue;
    // The tunnel stays open and counted; just its discovery connection goes, and with it the
    // developer-tools connections that run over it.
    t.discovery = false;
    for (auto& [did, d] : world_->dvts) {
      if (d.tunnel == id && !d.closed) world_->end_dvt(did);
    }
  }
  world_->phone(serial).record("discovery_lost");
}

std::size_t SimulatedServices::states_held() const {
  std::lock_guard g(world_->m);
  return world_->tunnels.size() + world_->dvts.size();
}

SimulatedServices::Counts SimulatedServices::counts(const std::string& serial) const {
  std::lock_guard g(world_->m);
  return world_->phone(serial).counts;
}

std::optional<std::pair<double, double>> SimulatedServices::location(
    const std::string& serial) const {
  std::lock_guard g(world_->m);
  return world_->phone(serial).location;
}

std::vector<std::string> SimulatedServices::events(const std::string& serial) const {
  std::lock_guard g(world_->m);
  const auto& events = world_->phone(serial).events;
  // Copied under the lock, oldest first, so the caller's list does not change while the phone
  // records more.
  return {events.begin(), events.end()};
}

bool SimulatedServices::paired(const std::string& serial) const {
  std::lock_guard g(world_->m);
  return world_->phone(serial).paired;
}

std::optional<double> SimulatedServices::last_pair_timeout(const std::string& serial) const {
  std::lock_guard g(world_->m);
  return world_->phone(serial).last_pair_timeout;
}

}  // namespace pexora::device
