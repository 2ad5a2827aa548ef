// The simulated device-services backend: one mutex-guarded world of virtual phones; every
// object (lockdown, tunnel, developer-tools connection, channel) is a handle into it.
#include "companion/device/simulated/simulated_services.hpp"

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

namespace pexora::device {

namespace sim {

struct Fault {
  Condition condition;
  std::string text;
};

// The operations a phone's "faults" and "delaysMs" may name.
constexpr std::array<std::string_view, 22> kOperations = {
    "connect",       "pair",         "device_values",  "developer_mode",  "image_type",
    "image_mounted", "auto_mount",   "legacy_set",     "legacy_clear",    "lockdown_close",
    "tunnel_create", "tunnel_open",  "tunnel_mount",   "tunnel_close",    "dvt_create",
    "dvt_connect",   "dvt_close",    "channel_create", "channel_connect", "channel_set",
    "channel_clear", "channel_close"};
// The operations of the description's own "faults".
constexpr std::array<std::string_view, 1> kListOperations = {"list"};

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

namespace {

Condition condition_from(const std::string& name) {
  for (int i = 0; i <= static_cast<int>(Condition::os_io); ++i) {
    const auto c = static_cast<Condition>(i);
    if (name == condition_name(c)) return c;
  }
  throw std::invalid_argument("unknown condition \"" + name + "\"");
}

Fault fault_from(const nlohmann::json& j) {
  if (j.is_string()) return {condition_from(j.get<std::string>()), {}};
  if (j.is_object() && j.contains("condition") && j["condition"].is_string()) {
    const auto text = j.find("text");
    if (text != j.end() && !text->is_string()) {
      throw std::invalid_argument("a fault's \"text\" is a text");
    }
    return {condition_from(j["condition"].get<std::string>()),
            text == j.end() ? std::string() : text->get<std::string>()};
  }
  throw std::invalid_argument("a fault is a condition name or {\"condition\", \"text\"}");
}

template <std::size_t N>
const std::string& operation(const std::string& name,
                             const std::array<std::string_view, N>& known) {
  if (std::find(known.begin(), known.end(), name) == known.end()) {
    throw std::invalid_argument("unknown operation \"" + name + "\"");
  }
  return name;
}

template <std::size_t N>
std::map<std::string, Fault> faults_from(const nlohmann::json& j,
                                         const std::array<std::string_view, N>& known) {
  std::map<std::string, Fault> out;
  if (j.is_null()) return out;
  if (!j.is_object()) throw std::invalid_argument("\"faults\" must be an object");
  for (const auto& [op, f] : j.items()) out[operation(op, known)] = fault_from(f);
  return out;
}

// A delay: a whole number of milliseconds within the limit.
int milliseconds(const nlohmann::json& j, const std::string& what) {
  if (!j.is_number_integer() || j < 0 || j > SimulatedServices::kMaxDelayMs) {
    throw std::invalid_argument(what + " is a whole number of milliseconds from 0 to " +
                                std::to_string(SimulatedServices::kMaxDelayMs));
  }
  return j.get<int>();
}

std::map<std::string, int> delays_from(const nlohmann::json& j) {
  if (!j.is_object()) throw std::invalid_argument("\"delaysMs\" must be an object");
  std::map<std::string, int> out;
  for (const auto& [op, ms] : j.items()) {
    out[operation(op, kOperations)] = milliseconds(ms, "a delay of \"" + op + "\"");
  }
  return out;
}

template <class T>
T member(const nlohmann::json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    throw std::invalid_argument(std::string("phone member \"") + key + "\" has the wrong type");
  }
}

void apply_members(Phone& p, const nlohmann::json& j) {
  if (!j.is_object()) throw std::invalid_argument("a phone is a JSON object");
  if (j.contains("connection")) {
    const auto c = member<std::string>(j, "connection", "usb");
    if (c != "usb" && c != "network") {
      throw std::invalid_argument("\"connection\" is \"usb\" or \"network\"");
    }
    p.usb = c == "usb";
  }
  if (j.contains("name")) p.name = j["name"];
  p.version = member<std::string>(j, "iosVersion", p.version);
  p.type = member<std::string>(j, "productType", p.type);
  p.paired = member<bool>(j, "paired", p.paired);
  p.developer_mode = member<bool>(j, "developerMode", p.developer_mode);
  p.image_mounted = member<bool>(j, "imageMounted", p.image_mounted);
  p.image_available = member<bool>(j, "imageAvailable", p.image_available);
  p.passcode_locked = member<bool>(j, "passcodeLocked", p.passcode_locked);
  p.trust = member<std::string>(j, "trustDialog", p.trust);
  if (p.trust != "accept" && p.trust != "deny" && p.trust != "pending" && p.trust != "locked") {
    throw std::invalid_argument("\"trustDialog\" is accept, deny, pending or locked");
  }
  if (j.contains("latencyMs")) p.latency_ms = milliseconds(j["latencyMs"], "\"latencyMs\"");
  if (j.contains("delaysMs")) p.delays = delays_from(j["delaysMs"]);
  if (j.contains("faults")) p.faults = faults_from(j["faults"], kOperations);
  if (j.contains("connectionDrops") && !j["connectionDrops"].is_number_integer()) {
    throw std::invalid_argument("\"connectionDrops\" is a whole number");
  }
}

// A phone as the description has it; checked whole.
Phone described_phone(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("serial") || !j["serial"].is_string() ||
      j["serial"].get<std::string>().empty()) {
    throw std::invalid_argument("a phone needs a \"serial\" text");
  }
  Phone p;
  p.serial = j["serial"].get<std::string>();
  apply_members(p, j);
  p.description = j;
  return p;
}

// ---- Handles ---------------------------------------------------------------------------

class SimChannel : public LocationChannel {
 public:
  SimChannel(std::shared_ptr<World> w, std::string serial, int dvt)
      : w_(std::move(w)), serial_(std::move(serial)), dvt_(dvt) {}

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
    if (it == w_->phones.end()) return true;
    auto d = it->second.delays.find("channel_set");
    return d == it->second.delays.end() || d->second == 0;
  }
  void set(double latitude, double longitude) override {
    auto g = w_->enter(serial_, "channel_set");
    auto& p = w_->reach(serial_, "channel_set");
    usable();
    p.location = std::make_pair(latitude, longitude);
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
    if (closed_) return;
    closed_ = true;
    auto& p = w_->phone(serial_);
    --p.counts.channels_open;
    p.record("channel_close");
    World::fault(p, "channel_close");
  }

 private:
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
    std::lock_guard g(w_->m);
    auto it = w_->dvts.find(id_);
    if (it != w_->dvts.end() && (it->second.closed || !it->second.connected)) w_->dvts.erase(it);
  }

  void connect() override {
    auto g = w_->enter(serial_, "dvt_connect");
    auto& p = w_->reach(serial_, "dvt_connect");
    auto& d = w_->dvts.at(id_);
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
    if (it != w_->tunnels.end() && !it->second.open) w_->tunnels.erase(it);
  }

  void open() override {
    auto g = w_->enter(serial_, "tunnel_open");
    auto& p = w_->reach(serial_, "tunnel_open");
    const IosVersion version = parse_ios_version(p.version);
    if (!needs_developer_tunnel(version)) {
      throw ServiceError(Condition::tunnel_unavailable,
                         "This iOS version has no developer tunnel.");
    }
    if (!can_open_developer_tunnel(version)) {
      throw ServiceError(Condition::tunnel_unavailable, developer_tunnel_refusal(p.version));
    }
    auto& t = w_->tunnels.at(id_);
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
  SimLockdown(std::shared_ptr<World> w, std::string serial, bool paired)
      : w_(std::move(w)), serial_(std::move(serial)), paired_(paired) {}

  nlohmann::json device_values() override {
    auto g = open_phone("device_values");
    const auto& p = w_->phone(serial_);
    nlohmann::json v = nlohmann::json::object();
    if (!p.name.is_null()) v["DeviceName"] = p.name;
    if (!p.version.empty()) v["ProductVersion"] = p.version;
    v["ProductType"] = p.type;
    return v;
  }
  bool paired() override { return paired_; }
  bool has_developer_mode_setting() override {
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
    auto g = w_->enter(serial_, op);
    if (closed_) throw ServiceError(Condition::layer, "The lockdown connection is closed.");
    w_->reach(serial_, op);
    return g;
  }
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
}  // namespace sim

// ---- Services --------------------------------------------------------------------------

SimulatedServices::SimulatedServices(const nlohmann::json& description)
    : world_(std::make_shared<sim::World>()) {
  apply_description(description);
}

void SimulatedServices::apply_description(const nlohmann::json& description) {
  if (!description.is_object()) throw std::invalid_argument("the description is a JSON object");
  std::map<std::string, sim::Fault> list_faults;
  if (description.contains("faults")) {
    list_faults = sim::faults_from(description["faults"], sim::kListOperations);
  }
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
  for (const auto& [serial, p] : world_->phones) {
    if (p.present && serials.count(serial) == 0) world_->unplug(serial);
  }
  for (auto& p : described) world_->describe(std::move(p));
  world_->announce();
}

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
  if (world_->announced) announce({ListingEvent::Kind::listed, *world_->announced});
  const int id = world_->next_id++;
  world_->watches.emplace(id, std::move(announce));
  return std::make_unique<sim::SimWatch>(world_, id);
}

std::unique_ptr<Lockdown> SimulatedServices::connect(const std::string& serial, bool autopair,
                                                     std::optional<double> pair_timeout_seconds) {
  {
    std::lock_guard g(world_->m);
    auto it = world_->phones.find(serial);
    if (it == world_->phones.end() || !it->second.present) {
      throw ServiceError(Condition::no_device, "No device with serial " + serial + ".");
    }
  }
  world_->sleep_for(serial, "connect", true);
  if (autopair && !paired(serial)) world_->sleep_for(serial, "pair", false);
  std::lock_guard g(world_->m);
  auto& p = world_->reach(serial, "connect");
  p.record("connect");
  if (!p.paired && autopair) {
    p.last_pair_timeout = pair_timeout_seconds;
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
  ++p.counts.lockdowns_open;
  ++p.counts.lockdowns_opened;
  return std::make_unique<sim::SimLockdown>(world_, serial, p.paired);
}

std::unique_ptr<Tunnel> SimulatedServices::tunnel(const std::string& serial) {
  auto g = world_->enter(serial, "tunnel_create");
  world_->reach(serial, "tunnel_create");
  const int id = world_->next_id++;
  world_->tunnels[id] = sim::TunnelState{serial, false, false};
  return std::make_unique<sim::SimTunnel>(world_, serial, id);
}

void SimulatedServices::add_phone(const nlohmann::json& phone) {
  const bool serial_only = phone.is_object() && phone.size() == 1;
  sim::Phone p = sim::described_phone(phone);
  std::lock_guard g(world_->m);
  auto it = world_->phones.find(p.serial);
  if (it != world_->phones.end() && serial_only) {
    it->second.present = true;
    world_->announce();
    return;
  }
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
  p.description.update(members);
  world_->announce();
}

void SimulatedServices::set_fault(const std::string& serial, const std::string& operation,
                                  Condition condition, std::string text) {
  std::lock_guard g(world_->m);
  auto& faults = serial.empty() ? world_->list_faults : world_->phone(serial).faults;
  faults[operation] = sim::Fault{condition, std::move(text)};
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

nlohmann::json parse_simulated_devices(std::string_view text, const std::string& name) {
  if (text.size() > SimulatedServices::kMaxDescriptionBytes) {
    throw std::invalid_argument("The simulated devices file " + name + " is larger than " +
                                std::to_string(SimulatedServices::kMaxDescriptionBytes) +
                                " bytes.");
  }
  if (!text::json_depth_within(text, text::kJsonMaxDepth)) {
    throw std::invalid_argument("The simulated devices file " + name + " nests deeper than " +
                                std::to_string(text::kJsonMaxDepth) + " levels.");
  }
  // nlohmann's texts start with "[json.exception.<kind>.<id>] "; the rest is what a person reads.
  auto reason = [](const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
  };
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw std::invalid_argument("The simulated devices file " + name +
                                " is not JSON: " + reason(e));
  } catch (const nlohmann::json::out_of_range& e) {
    throw std::invalid_argument("The simulated devices file " + name +
                                " holds a number too large to read (" + reason(e) +
                                "); write a smaller one.");
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument("The simulated devices file " + name +
                                " cannot be read: " + reason(e));
  }
}

nlohmann::json read_simulated_devices(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read the simulated devices file " + file.string());
  // One byte more than the limit tells a file over it from one exactly at it.
  std::string bytes(SimulatedServices::kMaxDescriptionBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) throw std::runtime_error("Cannot read the simulated devices file " + file.string());
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return parse_simulated_devices(bytes, file.string());
}

std::shared_ptr<SimulatedServices> make_simulated_services(const std::filesystem::path& file) {
  return std::make_shared<SimulatedServices>(read_simulated_devices(file));
}

}  // namespace pexora::device
