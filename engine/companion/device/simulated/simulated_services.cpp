// The simulated device-services backend: one mutex-guarded world of virtual phones; every
// object (lockdown, tunnel, developer-tools connection, channel) is a handle into it.
#include "companion/device/simulated/simulated_services.hpp"

#include <chrono>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "companion/device/ios_version.hpp"
#include "companion/json_depth.hpp"

namespace pexora::device {

namespace sim {

struct Fault {
  Condition condition;
  std::string text;
};

struct Phone {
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

  std::optional<std::pair<double, double>> location;
  int location_owner = 0;  // the developer-tools connection that holds it; 0: legacy service
  SimulatedServices::Counts counts;
  std::deque<std::string> events;  // newest last, at most SimulatedServices::max_events
  std::optional<double> last_pair_timeout;

  void record(std::string event) {
    if (events.size() >= SimulatedServices::max_events) events.pop_front();
    events.push_back(std::move(event));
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
    return {condition_from(j["condition"].get<std::string>()), j.value("text", std::string())};
  }
  throw std::invalid_argument("a fault is a condition name or {\"condition\", \"text\"}");
}

std::map<std::string, Fault> faults_from(const nlohmann::json& j) {
  std::map<std::string, Fault> out;
  if (j.is_null()) return out;
  if (!j.is_object()) throw std::invalid_argument("\"faults\" must be an object");
  for (const auto& [op, f] : j.items()) out[op] = fault_from(f);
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
  p.latency_ms = member<int>(j, "latencyMs", p.latency_ms);
  if (j.contains("delaysMs")) p.delays = member<std::map<std::string, int>>(j, "delaysMs", {});
  if (j.contains("faults")) p.faults = faults_from(j["faults"]);
}

// ---- Handles ---------------------------------------------------------------------------

class SimChannel : public LocationChannel {
 public:
  SimChannel(std::shared_ptr<World> w, std::string serial, int dvt)
      : w_(std::move(w)), serial_(std::move(serial)), dvt_(dvt) {}

  void connect() override {
    std::lock_guard g(w_->m);
    w_->reach(serial_, "channel_connect");
    usable();
    connected_ = true;
  }
  void set(double latitude, double longitude) override {
    w_->sleep_for(serial_, "channel_set", false);
    std::lock_guard g(w_->m);
    auto& p = w_->reach(serial_, "channel_set");
    usable();
    p.location = std::make_pair(latitude, longitude);
    p.location_owner = dvt_;
    p.record("channel_set");
  }
  void clear() override {
    std::lock_guard g(w_->m);
    auto& p = w_->reach(serial_, "channel_clear");
    usable();
    p.location.reset();
    p.location_owner = 0;
    p.record("channel_clear");
  }
  void close() override {
    std::lock_guard g(w_->m);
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
    std::lock_guard g(w_->m);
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
    std::lock_guard g(w_->m);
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
    std::lock_guard g(w_->m);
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
    w_->sleep_for(serial_, "tunnel_open", false);
    std::lock_guard g(w_->m);
    auto& p = w_->reach(serial_, "tunnel_open");
    if (!needs_developer_tunnel(parse_ios_version(p.version))) {
      throw ServiceError(Condition::tunnel_unavailable,
                         "This iOS version has no developer tunnel.");
    }
    auto& t = w_->tunnels.at(id_);
    t.open = t.discovery = true;
    ++p.counts.tunnels_open;
    ++p.counts.tunnels_opened;
    p.record("tunnel_open");
  }
  MountResult auto_mount() override {
    std::lock_guard g(w_->m);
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
    std::lock_guard g(w_->m);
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
    std::lock_guard g(w_->m);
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
    std::lock_guard g(w_->m);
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
    w_->sleep_for(serial_, op, false);
    std::unique_lock g(w_->m);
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
  if (!description.is_object()) throw std::invalid_argument("the description is a JSON object");
  if (description.contains("faults")) world_->list_faults = sim::faults_from(description["faults"]);
  const auto phones = description.value("phones", nlohmann::json::array());
  if (!phones.is_array()) throw std::invalid_argument("\"phones\" must be an array");
  for (const auto& p : phones) add_phone(p);
}

SimulatedServices::~SimulatedServices() = default;

std::vector<DeviceEntry> SimulatedServices::list_devices() {
  std::lock_guard g(world_->m);
  auto f = world_->list_faults.find("list");
  if (f != world_->list_faults.end()) {
    throw ServiceError(f->second.condition,
                       f->second.text.empty() ? "Injected list failure" : f->second.text);
  }
  std::vector<DeviceEntry> out;
  for (const auto& serial : world_->order) {
    const auto& p = world_->phones.at(serial);
    if (p.present) out.push_back({p.serial, p.usb});
  }
  return out;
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
  std::lock_guard g(world_->m);
  world_->reach(serial, "tunnel_create");
  const int id = world_->next_id++;
  world_->tunnels[id] = sim::TunnelState{serial, false, false};
  return std::make_unique<sim::SimTunnel>(world_, serial, id);
}

void SimulatedServices::add_phone(const nlohmann::json& phone) {
  std::lock_guard g(world_->m);
  if (!phone.is_object() || !phone.contains("serial") || !phone["serial"].is_string() ||
      phone["serial"].get<std::string>().empty()) {
    throw std::invalid_argument("a phone needs a \"serial\" text");
  }
  const auto serial = phone["serial"].get<std::string>();
  auto it = world_->phones.find(serial);
  if (it != world_->phones.end() && phone.size() == 1) {
    it->second.present = true;
    return;
  }
  sim::Phone p;
  p.serial = serial;
  sim::apply_members(p, phone);
  if (it == world_->phones.end()) world_->order.push_back(serial);
  world_->phones[serial] = std::move(p);
}

void SimulatedServices::remove_phone(const std::string& serial) {
  std::lock_guard g(world_->m);
  auto& p = world_->phone(serial);
  p.present = false;
  for (auto& [id, t] : world_->tunnels) {
    if (t.serial == serial) t.discovery = false;
  }
  for (auto& [id, d] : world_->dvts) {
    if (d.serial == serial && !d.closed) world_->end_dvt(id);
  }
}

void SimulatedServices::update_phone(const std::string& serial, const nlohmann::json& members) {
  std::lock_guard g(world_->m);
  sim::apply_members(world_->phone(serial), members);
}

void SimulatedServices::set_fault(const std::string& serial, const std::string& operation,
                                  Condition condition, std::string text) {
  std::lock_guard g(world_->m);
  auto& faults = serial.empty() ? world_->list_faults : world_->phone(serial).faults;
  faults[operation] = sim::Fault{condition, std::move(text)};
}

void SimulatedServices::clear_fault(const std::string& serial, const std::string& operation) {
  std::lock_guard g(world_->m);
  auto& faults = serial.empty() ? world_->list_faults : world_->phone(serial).faults;
  faults.erase(operation);
}

void SimulatedServices::end_developer_connection(const std::string& serial) {
  std::lock_guard g(world_->m);
  for (auto& [id, d] : world_->dvts) {
    if (d.serial == serial && !d.closed && d.reader) world_->end_dvt(id);
  }
  world_->phone(serial).record("reader_ended");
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

std::shared_ptr<SimulatedServices> make_simulated_services(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read the simulated devices file " + file.string());
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text::json_depth_within(bytes, text::json_max_depth)) {
    throw std::invalid_argument("The simulated devices file " + file.string() +
                                " nests deeper than " + std::to_string(text::json_max_depth) +
                                " levels.");
  }
  nlohmann::json description;
  try {
    description = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::parse_error& e) {
    throw std::invalid_argument("The simulated devices file " + file.string() +
                                " is not JSON: " + e.what());
  }
  return std::make_shared<SimulatedServices>(description);
}

}  // namespace pexora::device
