// The iOS device-services layer: the one interface through which the engine talks to phones.
// Two backends implement it: the real one (usbmuxd, lockdown, developer tunnel) and the
// simulated one (virtual phones for tests and the development mode).
//
// Every call may block (network, USB, the user answering a dialog). The device module runs
// them on the worker pool, never on the io thread, except the calls said not to block
// (watch_devices, sets_without_blocking, start_set). An object is used by one call at a time,
// except the liveness queries (has_discovery, closed, reader_running), which must be safe to
// call while another thread is inside a call on the same object.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pexora::device {

// What went wrong, as far as the engine needs to tell failures apart.
enum class Condition {
  no_device,            // no connected device to talk to
  password_required,    // the phone is locked with a passcode
  trust_denied,         // the user declined the trust dialog
  pairing_pending,      // the trust dialog is shown and awaits an answer
  not_paired,           // not paired / not trusted / pairing identity rejected
  developer_mode_off,   // Developer Mode is not enabled
  no_image,             // no developer disk image can be obtained for this iOS version
  tunnel_required,      // mounting needs a developer tunnel that was not given
  tunnel_unavailable,   // the developer tunnel cannot be opened
  service_unavailable,  // a developer service is missing on the phone or fails to start
  layer,                // any other failure of the layer
  os_io,                // an operating-system input or output failure (socket, USB)
};

const char* condition_name(Condition c);

// A failure of the layer: a typed condition plus the failure's own text.
class ServiceError : public std::runtime_error {
 public:
  ServiceError(Condition condition, const std::string& text)
      : std::runtime_error(text), condition_(condition) {}
  Condition condition() const noexcept { return condition_; }

 private:
  Condition condition_;
};

// The multiplexer cannot be reached at all: nothing listens where it should (usbmuxd is not
// running, which on Linux is the usual state until a phone is plugged in). A state that lasts,
// unlike a failure of one call; `reason` is the system's ("the socket /var/run/usbmuxd does not
// exist").
class MultiplexerUnreachable : public ServiceError {
 public:
  explicit MultiplexerUnreachable(const std::string& reason)
      : ServiceError(Condition::os_io,
                     "The USB multiplexer (usbmuxd) could not be reached: " + reason),
        reason_(reason) {}
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

struct DeviceEntry {
  std::string serial;  // exactly as the multiplexer lists it
  bool usb = true;     // false for devices reached over the network

  bool operator==(const DeviceEntry&) const = default;
};

// A change of the multiplexer's listing, as a watch announces it.
struct ListingEvent {
  enum class Kind {
    listed,    // the whole listing, in its order; known to be current from now on
    attached,  // a device was added at the end of the listing
    detached,  // a device left the listing
    lost,      // the listing is no longer known to be current (the multiplexer went away)
  };
  Kind kind = Kind::lost;
  std::vector<DeviceEntry> devices;  // listed: all of them; attached and detached: the one
};

// A running watch of the listing; destroying it ends the watch, and no event is announced
// once the destructor has returned.
class DeviceWatch {
 public:
  virtual ~DeviceWatch() = default;
  // False while a change may be on its way (read from the multiplexer, not yet announced): the
  // listing is then not known to be current. Safe on any thread; does not block.
  virtual bool settled() const { return true; }
};

enum class MountResult { mounted, already_mounted };

class LocationChannel {
 public:
  virtual ~LocationChannel() = default;
  virtual void connect() = 0;
  virtual void set(double latitude, double longitude) = 0;
  virtual void clear() = 0;
  virtual void close() = 0;  // idempotent

  // Whether start_set can be used now: the set then runs on the channel's own thread, or
  // right away without blocking. Safe on any thread.
  virtual bool sets_without_blocking() const { return false; }
  // Starts a set without blocking the caller; `done` is called once, on any thread, with the
  // failure or null. Used only while sets_without_blocking() says so, and like set() one call
  // at a time.
  virtual void start_set(double latitude, double longitude,
                         std::function<void(std::exception_ptr)> done) {
    try {
      set(latitude, longitude);
    } catch (...) {
      done(std::current_exception());
      return;
    }
    done(nullptr);
  }
};

class DeveloperTools {
 public:
  virtual ~DeveloperTools() = default;
  virtual void connect() = 0;
  // Creates the location-simulation channel on this connection (not yet connected).
  virtual std::unique_ptr<LocationChannel> location_channel() = 0;
  virtual bool closed() const = 0;
  virtual bool reader_running() const = 0;  // the connection's background reader is alive
  virtual void close() = 0;                 // idempotent
};

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Opens the tunnel, which yields its service-discovery connection.
  // Fails with tunnel_unavailable when no tunnel can be made.
  virtual void open() = 0;
  // Mounts the developer disk image over the service-discovery connection. Once it returns,
  // the service-discovery connection lists the services the image provides.
  virtual MountResult auto_mount() = 0;
  // Creates the developer-tools connection over the service-discovery connection (not yet
  // connected).
  virtual std::unique_ptr<DeveloperTools> developer_tools() = 0;
  virtual bool has_discovery() const = 0;
  virtual void close() = 0;  // idempotent
};

class Lockdown {
 public:
  virtual ~Lockdown() = default;
  // The device values ("DeviceName", "ProductVersion", "ProductType", ...).
  virtual nlohmann::json device_values() = 0;
  virtual bool paired() = 0;
  virtual bool has_developer_mode_setting() = 0;  // iOS 16 and later
  virtual std::string product_version() = 0;
  virtual bool developer_mode_status() = 0;
  // The developer disk image type that fits this phone.
  virtual std::string image_type() = 0;
  // Opens the image mounter, asks whether an image of the type is mounted, closes it.
  virtual bool image_mounted(const std::string& image_type) = 0;
  // Mounts the fitting developer disk image over this connection. Fails with
  // tunnel_required when the phone can only mount over a developer tunnel,
  // and with no_image when no fitting image can be obtained.
  virtual MountResult auto_mount() = 0;
  // The legacy simulate-location service (before iOS 17), one call each.
  virtual void legacy_set(double latitude, double longitude) = 0;
  virtual void legacy_clear() = 0;
  virtual void close() = 0;  // idempotent
};

class Services {
 public:
  virtual ~Services() = default;
  // The devices the USB multiplexer lists, in its order.
  virtual std::vector<DeviceEntry> list_devices() = 0;
  // Starts announcing the listing's changes to `announce`, which may be called on any thread
  // (also from inside this call) and must neither block nor call back into the backend.
  // The first event is `listed` once the listing is known; until then, and after `lost`, the
  // listing is not known and list_devices() is the way to read it. Null: this backend has no
  // watch. Does not block.
  virtual std::unique_ptr<DeviceWatch> watch_devices(std::function<void(ListingEvent)> announce) {
    (void)announce;
    return nullptr;
  }
  // A lockdown connection to the phone. With autopair, an unpaired phone is paired and the
  // call waits up to pair_timeout_seconds for the user's answer to the trust dialog.
  virtual std::unique_ptr<Lockdown> connect(const std::string& serial, bool autopair,
                                            std::optional<double> pair_timeout_seconds) = 0;
  // A developer tunnel of the kind this backend prefers (created, not yet open).
  virtual std::unique_ptr<Tunnel> tunnel(const std::string& serial) = 0;
};

}  // namespace pexora::device
