// Virtual phones described in JSON, with fault injection and observable state. Tests use
// them in-process; the engine uses them in its development mode (a file named by the
// environment, watched while the engine runs), so web-app developers can work without a phone.
//
// The description is a JSON object:
//
//   {
//     "faults": { "list": "os_io" },          // optional, faults of the device listing
//     "phones": [
//       {
//         "serial": "00008110-001A2B3C4D5E801E", // required, as the multiplexer lists it
//         "connection": "usb",                   // "usb" (default) or "network"
//         "name": "Test iPhone",                 // "DeviceName"; null leaves it out
//         "iosVersion": "17.4",                  // "ProductVersion"; "" leaves it out
//         "productType": "iPhone15,2",           // "ProductType"
//         "paired": true,                        // trusts this computer already
//         "developerMode": true,                 // iOS 16+ only has the setting
//         "imageMounted": false,                 // a developer disk image is mounted
//         "imageAvailable": true,                // false: mounting finds no image
//         "passcodeLocked": false,               // pairing then fails: passcode required
//         "trustDialog": "accept",               // pairing: accept | deny | pending | locked
//         "latencyMs": 0,                        // added to every lockdown connection
//         "delaysMs": { "channel_set": 50 },     // extra delay before single operations
//         "faults": {                            // failures of single operations:
//           "tunnel_open": "tunnel_unavailable", //   a condition name, or
//           "channel_set": { "condition": "layer", "text": "Channel reset" }
//         },
//         "connectionDrops": 0                   // a change ends the open developer connections
//       }
//     ]
//   }
//
// Condition names: no_device, password_required, trust_denied, pairing_pending, not_paired,
// developer_mode_off, no_image, tunnel_required, tunnel_unavailable, service_unavailable,
// layer, os_io. Operations (the keys of a phone's "faults" and "delaysMs"; other keys are
// refused): connect, pair, device_values, developer_mode, image_type, image_mounted,
// auto_mount, legacy_set, legacy_clear, lockdown_close, tunnel_create, tunnel_open,
// tunnel_mount, tunnel_close, dvt_create, dvt_connect, dvt_close, channel_create,
// channel_connect, channel_set, channel_clear, channel_close. The description's own "faults"
// knows one operation, "list". A delay (and "latencyMs") is a whole number of milliseconds from
// 0 to kMaxDelayMs; "pair" is waited for only when a connection pairs the phone.
//
// Behaviour: the listing's watch announces each change as it is made, as a multiplexer does; a
// listing fault loses the listing until the fault clears. Mounting over lockdown on iOS 17+ answers
// "tunnel required"; the legacy location service exists only before iOS 17; a location set on a
// channel lasts while its developer-tools connection is open and alive, a legacy one until it is
// cleared.
//
// A new description (apply_description) changes the phones as real ones would change: a phone
// it leaves out is unplugged (its connections die), a new one is plugged in, a known one takes
// its new members for the next operation. What a phone changes by itself while it runs (paired
// by a pairing, an image mounted) stays unless the new description changes that member.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "companion/device/services.hpp"

namespace pexora::device {

namespace sim {
struct World;
}

class SimulatedServices : public Services {
 public:
  // The largest description file read, and the longest delay a phone may be given.
  static constexpr std::size_t kMaxDescriptionBytes = 1024 * 1024;
  static constexpr int kMaxDelayMs = 60'000;

  // Throws std::invalid_argument when the description does not follow the format above.
  explicit SimulatedServices(const nlohmann::json& description);
  ~SimulatedServices() override;

  std::vector<DeviceEntry> list_devices() override;
  // Announces every change of the listing as it is made: plugging in, unplugging, a new
  // description, and a listing fault (the listing is lost until the fault clears).
  std::unique_ptr<DeviceWatch> watch_devices(std::function<void(ListingEvent)> announce) override;
  std::unique_ptr<Lockdown> connect(const std::string& serial, bool autopair,
                                    std::optional<double> pair_timeout_seconds) override;
  std::unique_ptr<Tunnel> tunnel(const std::string& serial) override;

  // ---- Run-time control (thread-safe) ----
  // Makes the phones what the description says (see the top of this file). The whole
  // description is checked first: one that does not follow the format throws
  // std::invalid_argument and changes nothing.
  void apply_description(const nlohmann::json& description);
  // Plugs in a phone described as above (replacing one with the same serial), or plugs a
  // removed phone in again when only its serial is given.
  void add_phone(const nlohmann::json& phone);
  // Unplugs the phone: it leaves the listing and its open connections die.
  void remove_phone(const std::string& serial);
  // Changes members of a phone's description ("paired", "trustDialog", ...).
  void update_phone(const std::string& serial, const nlohmann::json& members);
  // Makes an operation fail until cleared. An empty serial addresses the device listing.
  void set_fault(const std::string& serial, const std::string& operation, Condition condition,
                 std::string text = {});
  void clear_fault(const std::string& serial, const std::string& operation);
  // The developer-tools connection's background reader ends (the connection dies).
  void end_developer_connection(const std::string& serial);
  // The tunnel loses its service-discovery connection (and the connection over it dies).
  void lose_discovery(const std::string& serial);

  // ---- Observable state ----
  struct Counts {
    int lockdowns_open = 0;
    int tunnels_open = 0;
    int dvts_open = 0;
    int channels_open = 0;
    int lockdowns_opened = 0;  // ever
    int tunnels_opened = 0;    // ever
  };
  Counts counts(const std::string& serial) const;
  // The location the phone shows: nothing while it uses its real GPS.
  std::optional<std::pair<double, double>> location(const std::string& serial) const;
  // What happened on the phone, in order ("connect", "legacy_set", "tunnel_open",
  // "channel_set", "channel_clear", "channel_close", "dvt_close", "tunnel_close", ...).
  // A phone keeps its latest kMaxEvents, so that a long session with virtual phones (a status
  // read records one event, a clear about ten) holds steady.
  static constexpr std::size_t kMaxEvents = 1000;
  std::vector<std::string> events(const std::string& serial) const;
  // Tunnels and developer-tools connections whose state the world still keeps: those with a
  // live handle, and those left open when their handle went.
  std::size_t states_held() const;
  bool paired(const std::string& serial) const;
  std::optional<double> last_pair_timeout(const std::string& serial) const;

 private:
  std::shared_ptr<sim::World> world_;
};

// The description in a file's text (name is the file's, for the messages): at most
// kMaxDescriptionBytes of JSON nesting no deeper than the engine's JSON limit. Throws
// std::invalid_argument, with a sentence naming the file and what is wrong with it, when the text
// is too big, too deep, not JSON or holds a number no type can take.
nlohmann::json parse_simulated_devices(std::string_view text, const std::string& name);
// Reads the development mode's file and parses it as above. Throws std::runtime_error when it
// cannot be read.
nlohmann::json read_simulated_devices(const std::filesystem::path& file);
// The virtual phones the file describes.
std::shared_ptr<SimulatedServices> make_simulated_services(const std::filesystem::path& file);

}  // namespace pexora::device
