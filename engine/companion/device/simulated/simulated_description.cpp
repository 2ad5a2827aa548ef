// The development mode's description of virtual phones: the file's text parsed with bounds, and
// each phone's members checked and turned into the world's phones.
#include <fstream>
#include <stdexcept>

#include "base/json_depth.hpp"
#include "companion/device/simulated/simulated_services.hpp"
#include "companion/device/simulated/simulated_world.hpp"

namespace pexora::device {
namespace sim {
namespace {

// The loop tries each value from 0 to os_io, so it relies on the conditions being numbered without
// gaps and on os_io being the last. A condition added after os_io would be refused as unknown.
Condition condition_from(const std::string& name) {
  for (int i = 0; i <= static_cast<int>(Condition::os_io); ++i) {
    const auto c = static_cast<Condition>(i);
    if (name == condition_name(c)) return c;
  }
  throw std::invalid_argument("unknown condition \"" + name + "\"");
}

Fault fault_from(const nlohmann::json& j) {
  // A bare name such as "os_io" gives a fault with an empty text; list_devices() then puts its own
  // sentence in place of the empty one.
  if (j.is_string()) return {condition_from(j.get<std::string>()), {}};
  if (j.is_object() && j.contains("condition") && j["condition"].is_string()) {
    // A missing text equals an empty one, but a text of another type, null included, is refused.
    const auto text = j.find("text");
    if (text != j.end() && !text->is_string()) {
      throw std::invalid_argument("a fault's \"text\" is a text");
    }
    return {condition_from(j["condition"].get<std::string>()),
            text == j.end() ? std::string() : text->get<std::string>()};
  }
  throw std::invalid_argument("a fault is a condition name or {\"condition\", \"text\"}");
}

// Passes a known name through, so that a caller can check a key and use it in one expression. The
// result refers to the argument and lives no longer than that string.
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
  // Null counts as no faults: an update with "faults": null drops those the phone had.
  if (j.is_null()) return out;
  if (!j.is_object()) throw std::invalid_argument("\"faults\" must be an object");
  for (const auto& [op, f] : j.items()) out[operation(op, known)] = fault_from(f);
  return out;
}

// A delay: a whole number of milliseconds within the limit.
int milliseconds(const nlohmann::json& j, const std::string& what) {
  // The type is tested first, so 50.0 is refused although it is whole. The range is tested on the
  // JSON number before it becomes an int: 60000 passes, 60001 fails, and 4294967296 is refused
  // instead of being narrowed.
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

// A missing member gives the fallback, while a null one is a wrong type and is refused. The
// library's exception becomes std::invalid_argument, so callers see one kind of error for a bad
// description.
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

}  // namespace

// Lays the given members over the phone and keeps the value of those left out. described_phone()
// starts from a default Phone, update_phone() from a live one, so one set of checks serves both.
void apply_members(Phone& p, const nlohmann::json& j) {
  if (!j.is_object()) throw std::invalid_argument("a phone is a JSON object");
  if (j.contains("connection")) {
    const auto c = member<std::string>(j, "connection", "usb");
    if (c != "usb" && c != "network") {
      throw std::invalid_argument("\"connection\" is \"usb\" or \"network\"");
    }
    p.usb = c == "usb";
  }
  // The name stays a JSON value because null has a meaning: device_values() then leaves
  // "DeviceName" out.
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
  // Faults, like delays, are replaced as a whole and not merged: a phone with a "connect" fault
  // that is updated with {"faults": {"pair": "layer"}} keeps just the "pair" one.
  if (j.contains("faults")) p.faults = faults_from(j["faults"], kOperations);
  // Just the type is checked here; the number itself travels on in the phone's description.
  if (j.contains("connectionDrops") && !j["connectionDrops"].is_number_integer()) {
    throw std::invalid_argument("\"connectionDrops\" is a whole number");
  }
}

// A phone as the description has it; checked whole.
Phone described_phone(const nlohmann::json& j) {
  // The order of the tests matters: operator[] on a const JSON object must not be given a missing
  // key, so contains() comes first.
  if (!j.is_object() || !j.contains("serial") || !j["serial"].is_string() ||
      j["serial"].get<std::string>().empty()) {
    throw std::invalid_argument("a phone needs a \"serial\" text");
  }
  Phone p;
  p.serial = j["serial"].get<std::string>();
  apply_members(p, j);
  // The JSON is kept beside the members read from it; update_phone() merges later changes into it.
  p.description = j;
  return p;
}

std::map<std::string, Fault> listing_faults(const nlohmann::json& j) {
  return faults_from(j, kListOperations);
}

}  // namespace sim

nlohmann::json parse_simulated_devices(std::string_view text, const std::string& name) {
  if (text.size() > SimulatedServices::kMaxDescriptionBytes) {
    throw std::invalid_argument("The simulated devices file " + name + " is larger than " +
                                std::to_string(SimulatedServices::kMaxDescriptionBytes) +
                                " bytes.");
  }
  // Size and depth are measured on the raw text, so an oversized or deeply nested file is refused
  // before a JSON tree is built from it.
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
    // The specific exceptions are caught before their common base, which would otherwise take them
    // all. A number such as 1e999 is valid JSON but fits no double, so it arrives as out_of_range
    // and gets its own sentence.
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
  // A file shorter than the buffer sets the stream's fail and end flags, which is the normal case
  // here, so just bad() counts as a read error.
  if (in.bad()) throw std::runtime_error("Cannot read the simulated devices file " + file.string());
  // Cuts the buffer to what was read: a 300-byte file leaves 300 bytes, and an empty file leaves
  // an empty text, which the parser then refuses.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return parse_simulated_devices(bytes, file.string());
}

std::shared_ptr<SimulatedServices> make_simulated_services(const std::filesystem::path& file) {
  return std::make_shared<SimulatedServices>(read_simulated_devices(file));
}

}  // namespace pexora::device
