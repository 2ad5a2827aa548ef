// A lockdown connection to one phone through libimobiledevice, without the library's
// automatic pairing: an unpaired phone gives a connection whose paired flag is false, and
// pairing happens only when asked for.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "companion/device/real/disk_images.hpp"
#include "companion/device/real/handles.hpp"
#include "companion/device/services.hpp"

namespace pexora::device::real {

struct ConnectOptions {
  bool autopair = false;
  double pair_timeout_seconds = 0.0;  // with autopair; the device module chooses it
  double pair_retry_seconds = 1.0;
};

std::unique_ptr<Lockdown> open_lockdown(const std::string& serial, const ConnectOptions& options,
                                        std::shared_ptr<DiskImageCache> images);

// A paired lockdown session for flows that talk to the phone's services themselves (the
// personalized image mount). Failures throw ServiceError as the Lockdown calls do.
class LockdownSession {
 public:
  virtual ~LockdownSession() = default;
  virtual Lockdown& lockdown() = 0;
  virtual idevice_t device() = 0;
  // Starts the service in the session; the descriptor is the caller's.
  virtual ServiceDescriptorPtr start_service(const char* name) = 0;
  // One value of the phone (`domain` may be null); null when the phone has no such value.
  virtual PlistPtr value(const char* domain, const char* key) = 0;
};

// Connects without pairing; throws not_paired when this computer is not paired with the phone.
std::unique_ptr<LockdownSession> open_session(const std::string& serial);

// lockdownd_start_session without the library's pauses. The library's TLS handshake runs on the
// multiplexer's non-blocking socket and sleeps 100 ms whenever the phone's answer has not arrived
// yet, which over USB is every time; the socket blocks during the handshake instead (each read
// bounded, as the library's own reads are), then is as the library left it.
lockdownd_error_t start_lockdown_session(lockdownd_client_t client, const char* host_id);

// This computer's pair record for the phone, kept by the multiplexer; nullopt when there is none.
// Fields it lacks are empty.
struct PairRecord {
  std::string host_id;
  std::string certificate_pem;
  std::string private_key_pem;
};
std::optional<PairRecord> stored_pair_record(const std::string& udid);

// The socket of a lockdown client's connection to the multiplexer, or -1.
int lockdown_socket(lockdownd_client_t client);

}  // namespace pexora::device::real
