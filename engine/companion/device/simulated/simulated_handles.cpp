// The simulated backend's handles: lockdown, tunnel, developer-tools connection and location
// channel, each a handle into the world of virtual phones.
#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "base/json_depth.hpp"
#include "companion/device/ios_version.hpp"
#include "companion/device/simulated/simulated_world.hpp"

namespace pexora::device::sim {
namespace {

// ---- Handles ---------------------------------------------------------------------------

class SimChannel : public LocationChannel {
 public:
  // The channel knows its developer-tools connection by number, not by pointer, so it may outlive
  // that handle; usable() looks the number up each time.
  SimChannel(std::shared_ptr<World> w, std::string serial, int dvt)
      : w_(std::move(w)), serial_(std::move(serial)), dvt_(dvt) {}

  // The lock from enter() is held until the method returns, so the checks and the change are one
  // step for other threads. The other operations here follow the same pattern.
  void connect() override {
    auto g = w_->enter(serial_, "channel_connect");
    w_->reach(serial_, "channel_connect");
    usable();
    connected_ = true;
  }
  // A set waits only for a delay it is given; without one it is done at once.
  bool sets_without_blocking() const override {
    std::lock_guard g(w_->m);
    auto it = w_->phones.find(serial_);
    // An unknown phone has no delay to wait for. A "channel_set" delay of 50 gives false, one of 0
    // gives true.
    if (it == w_->phones.end()) return true;
    auto d = it->second.delays.find("channel_set");
    return d == it->second.delays.end() || d->second == 0;
  }
  void set(double latitude, double longitude) override {
    auto g = w_->enter(serial_, "channel_set");
    auto& p = w_->reach(serial_, "channel_set");
    usable();
    p.location = std::make_pair(latitude, longitude);
    // The owner ties the location to this connection, since it is to last no longer than the
    // connection does. 0 stands for no owning connection, as after a clear or a legacy set.
    p.location_owner = dvt_;
    p.record("channel_set");
  }
  void clear() override {
    auto g = w_->enter(serial_, "channel_clear");
    auto& p = w_->reach(serial_, "channel_clear");
    usable();
    p.location.reset();
    p.location_owner = 0;
    p.record("channel_clear");
  }
  void close() override {
    auto g = w_->enter(serial_, "channel_close");
    // A repeated close ends here, so the open count drops once per channel.
    if (closed_) return;
    closed_ = true;
    auto& p = w_->phone(serial_);
    --p.counts.channels_open;
    p.record("channel_close");
    // The injected fault comes after the bookkeeping, so a close that fails still leaves the
    // channel closed and counted as such.
    World::fault(p, "channel_close");
  }

 private:
  // The caller must hold the world's lock. The reader flag is off until SimDvt::connect(), so a
  // channel made on a connection that is not up yet fails here too.
  void usable() const {
    const auto d = w_->dvts.find(dvt_);  // gone with its handle: closed
    if (closed_ || d == w_->dvts.end() || d->second.closed || !d->second.reader) {
      throw ServiceError(Condition::layer, "The developer-tools connection is closed.");
    }
  }
  std::shared_ptr<World> w_;
  std::string serial_;
  int dvt_;
  bool connected_ = false;
  bool closed_ = false;
};

class SimDvt : public DeveloperTools {
 public:
  SimDvt(std::shared_ptr<World> w, std::string serial, int id)
      : w_(std::move(w)), serial_(std::move(serial)), id_(id) {}
  // The state goes with the handle, unless the connection was left open: then it lives on, as
  // on the phone, until the phone's own events end it.
  ~SimDvt() override {
    // The destructor takes the lock itself and the mutex is not recursive, so a handle must not be
    // destroyed by code that holds it.
    std::lock_guard g(w_->m);
    auto it = w_->dvts.find(id_);
    if (it != w_->dvts.end() && (it->second.closed || !it->second.connected)) w_->dvts.erase(it);
  }

  void connect() override {
    auto g = w_->enter(serial_, "dvt_connect");
    auto& p = w_->reach(serial_, "dvt_connect");
    auto& d = w_->dvts.at(id_);
    // The tunnel's state may have gone with its handle, so it is looked up with find(); a missing
    // tunnel is treated like one that lost its discovery connection.
    const auto t = w_->tunnels.find(d.tunnel);
    if (t == w_->tunnels.end() || !t->second.discovery) {
      throw ServiceError(Condition::layer, "The service-discovery connection is closed.");
    }
    d.connected = true;
    d.reader = true;
    ++p.counts.dvts_open;
    p.record("dvt_connect");
  }
  std::unique_ptr<LocationChannel> location_channel() override {
    auto g = w_->enter(serial_, "channel_create");
    auto& p = w_->reach(serial_, "channel_create");
    // The channel counts as open from its creation, before connect(), and the count falls in its
    // close(). Whether the connection is usable is checked later, by the channel itself.
    ++p.counts.channels_open;
    return std::make_unique<SimChannel>(w_, serial_, id_);
  }
  bool closed() const override {
    std::lock_guard g(w_->m);
    return w_->dvts.at(id_).closed;
  }
  bool reader_running() const override {
    std::lock_guard g(w_->m);
    return w_->dvts.at(id_).reader;
  }
  void close() override {
    auto g = w_->enter(serial_, "dvt_close");
    auto& d = w_->dvts.at(id_);
    if (d.closed) return;
    d.closed = true;
    // connect() raised the count, so a handle that never connected is just marked closed: no
    // count, event or fault.
    if (d.connected) {
      w_->end_dvt(id_);
      auto& p = w_->phone(serial_);
      --p.counts.dvts_open;
      p.record("dvt_close");
      World::fault(p, "dvt_close");
    }
  }

 private:
  std::shared_ptr<World> w_;
  std::string serial_;
  int id_;
};

class SimTunnel : public Tunnel {
 public:
  SimTunnel(std::shared_ptr<World> w, std::string serial, int id)
      : w_(std::move(w)), serial_(std::move(serial)), id_(id) {}
  ~SimTunnel() override {
    std::lock_guard g(w_->m);
    auto it = w_->tunnels.find(id_);
    // An open tunnel keeps its state when the handle goes; a closed or never opened one has
    // nothing left to keep.
    if (it != w_->tunnels.end() && !it->second.open) w_->tunnels.erase(it);
  }

  void open() override {
    auto g = w_->enter(serial_, "tunnel_open");
    auto& p = w_->reach(serial_, "tunnel_open");
    const IosVersion version = parse_ios_version(p.version);
    // Both version checks come before any change, so a refused open leaves state and counts as
    // they were. A phone on 16.7 stops at the first check; the second refuses versions that have
    // the tunnel but cannot open it here.
    if (!needs_developer_tunnel(version)) {
      throw ServiceError(Condition::tunnel_unavailable,
                         "This iOS version has no developer tunnel.");
    }
    if (!can_open_developer_tunnel(version)) {
      throw ServiceError(Condition::tunnel_unavailable, developer_tunnel_refusal(p.version));
    }
    auto& t = w_->tunnels.at(id_);
    // The two flags start together but can part: lose_discovery() turns off discovery and leaves
    // the tunnel open.
    t.open = t.discovery = true;
    ++p.counts.tunnels_open;
    ++p.counts.tunnels_opened;
    p.record("tunnel_open");
  }
  MountResult auto_mount() override {
    auto g = w_->enter(serial_, "tunnel_mount");
    auto& p = w_->reach(serial_, "tunnel_mount");
    if (!w_->tunnels.at(id_).discovery) {
      throw ServiceError(Condition::layer, "The service-discovery connection is closed.");
    }
    // A mounted image is answered before availability is looked at, so a phone with
    // "imageMounted": true and "imageAvailable": false still gives already_mounted.
    if (p.image_mounted) return MountResult::already_mounted;
    if (!p.image_available) {
      throw ServiceError(Condition::no_image, "No developer disk image for iOS " + p.version);
    }
    p.image_mounted = true;
    p.record("mount");
    return MountResult::mounted;
  }
  std::unique_ptr<DeveloperTools> developer_tools() override {
    auto g = w_->enter(serial_, "dvt_create");
    w_->reach(serial_, "dvt_create");
    const int id = w_->next_id++;
    // The state holds this tunnel's number, by which close() and lose_discovery() find the
    // connections that run over it. It starts with its flags off; the discovery check waits until
    // SimDvt::connect().
    w_->dvts[id] = DvtState{serial_, id_, false, false, false};
    return std::make_unique<SimDvt>(w_, serial_, id);
  }
  bool has_discovery() const override {
    std::lock_guard g(w_->m);
    return w_->tunnels.at(id_).discovery;
  }
  void close() override {
    auto g = w_->enter(serial_, "tunnel_close");
    auto& t = w_->tunnels.at(id_);
    if (!t.open) return;
    t.open = t.discovery = false;
    // Connections over the tunnel end with it. The loop is still walking the map, so end_dvt()
    // must leave the entry in place.
    for (auto& [id, d] : w_->dvts) {
      if (d.tunnel == id_ && !d.closed) w_->end_dvt(id);
    }
    auto& p = w_->phone(serial_);
    --p.counts.tunnels_open;
    p.record("tunnel_close");
    World::fault(p, "tunnel_close");
  }

 private:
  std::shared_ptr<World> w_;
  std::string serial_;
  int id_;
};

class SimLockdown : public Lockdown {
 public:
  // The pairing state is the one at connect time; a later change of the phone does not alter what
  // paired() answers on this handle.
  SimLockdown(std::shared_ptr<World> w, std::string serial, bool paired)
      : w_(std::move(w)), serial_(std::move(serial)), paired_(paired) {}

  nlohmann::json device_values() override {
    auto g = open_phone("device_values");
    const auto& p = w_->phone(serial_);
    nlohmann::json v = nlohmann::json::object();
    // A null name and an empty version leave their keys out, while "ProductType" is set even when
    // empty.
    if (!p.name.is_null()) v["DeviceName"] = p.name;
    if (!p.version.empty()) v["ProductVersion"] = p.version;
    v["ProductType"] = p.type;
    return v;
  }
  bool paired() override { return paired_; }
  bool has_developer_mode_setting() override {
    // This and product_version() take the lock directly instead of going through open_phone(), so
    // they still answer after close().
    std::lock_guard g(w_->m);
    return device::has_developer_mode_setting(parse_ios_version(w_->phone(serial_).version));
  }
  std::string product_version() override {
    std::lock_guard g(w_->m);
    return w_->phone(serial_).version;
  }
  bool developer_mode_status() override {
    auto g = open_phone("developer_mode");
    return w_->phone(serial_).developer_mode;
  }
  std::string image_type() override {
    auto g = open_phone("image_type");
    return uses_personalized_image(parse_ios_version(w_->phone(serial_).version)) ? "Personalized"
                                                                                  : "Developer";
  }
  bool image_mounted(const std::string&) override {
    auto g = open_phone("image_mounted");
    return w_->phone(serial_).image_mounted;
  }
  MountResult auto_mount() override {
    auto g = open_phone("auto_mount");
    auto& p = w_->phone(serial_);
    if (p.image_mounted) return MountResult::already_mounted;
    // The order decides the answer: a 17.4 phone with a mounted image gives already_mounted,
    // without one tunnel_required, even if no image is available.
    if (needs_developer_tunnel(parse_ios_version(p.version))) {
      throw ServiceError(Condition::tunnel_required,
                         "Mounting a personalized image needs a developer tunnel.");
    }
    if (!p.image_available) {
      throw ServiceError(Condition::no_image, "No developer disk image for iOS " + p.version);
    }
    p.image_mounted = true;
    p.record("mount");
    return MountResult::mounted;
  }
  void legacy_set(double latitude, double longitude) override {
    auto g = open_phone("legacy_set");
    auto& p = legacy();
    p.location = std::make_pair(latitude, longitude);
    // Owner 0 keeps the location apart from developer-tools connections: a legacy location stays
    // until it is cleared.
    p.location_owner = 0;
    p.record("legacy_set");
  }
  void legacy_clear() override {
    auto g = open_phone("legacy_clear");
    auto& p = legacy();
    p.location.reset();
    p.record("legacy_clear");
  }
  void close() override {
    auto g = w_->enter(serial_, "lockdown_close");
    if (closed_) return;
    closed_ = true;
    auto& p = w_->phone(serial_);
    --p.counts.lockdowns_open;
    p.record("lockdown_close");
    World::fault(p, "lockdown_close");
  }

 private:
  // Locks the world and checks that the connection and the phone are still there.
  std::unique_lock<std::mutex> open_phone(const std::string& op) {
    // The lock is taken before closed_ is read and then handed to the caller, whose work so runs
    // under the same lock as the checks.
    auto g = w_->enter(serial_, op);
    if (closed_) throw ServiceError(Condition::layer, "The lockdown connection is closed.");
    w_->reach(serial_, op);
    return g;
  }
  // The caller must hold the lock and use the phone under it. Versions that need the developer
  // tunnel are refused, the reverse of the check in SimTunnel::open().
  Phone& legacy() {
    auto& p = w_->phone(serial_);
    if (needs_developer_tunnel(parse_ios_version(p.version))) {
      throw ServiceError(Condition::service_unavailable,
                         "The simulate-location service is not available on iOS 17 and later.");
    }
    return p;
  }
  std::shared_ptr<World> w_;
  std::string serial_;
  bool paired_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Lockdown> make_lockdown(std::shared_ptr<World> world, std::string serial,
                                        bool paired) {
  return std::make_unique<SimLockdown>(std::move(world), std::move(serial), paired);
}

// The tunnel's state must already be in the world under this id, since the handle looks it up with
// at().
std::unique_ptr<Tunnel> make_tunnel(std::shared_ptr<World> world, std::string serial, int id) {
  return std::make_unique<SimTunnel>(std::move(world), std::move(serial), id);
}

}  // namespace pexora::device::sim
