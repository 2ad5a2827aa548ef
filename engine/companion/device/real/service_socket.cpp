#include "companion/device/real/service_socket.hpp"

#include "companion/device/ios_version.hpp"
#include "companion/device/real/errors.hpp"
#include "companion/device/real/handles.hpp"
#include "companion/device/real/plist_json.hpp"
#include "companion/device/real/real_lockdown.hpp"
#include "companion/device/real/stream_socket.hpp"
#include "devtunnel/bounded_plist.hpp"

namespace pexora::device::real {

namespace {

constexpr const char* kLabel = "pexora-companion";

PairRecord read_pair_record(const std::string& udid) {
  std::optional<PairRecord> found = stored_pair_record(udid);
  if (!found) {
    throw ServiceError(Condition::not_paired, "This computer is not paired with the iPhone.");
  }
  PairRecord out = std::move(*found);
  if (out.host_id.empty() || out.certificate_pem.empty() || out.private_key_pem.empty()) {
    throw ServiceError(Condition::not_paired,
                       "The pairing record for the iPhone is incomplete; pair it again.");
  }
  return out;
}

}  // namespace

ServiceSocket open_service_socket(const std::string& serial, const std::string& service,
                                  const std::string& min_version) {
  idevice_t raw_device = nullptr;
  idevice_error_t derr =
      idevice_new_with_options(&raw_device, serial.c_str(), IDEVICE_LOOKUP_USBMUX);
  DevicePtr device(raw_device);
  if (derr == IDEVICE_E_NO_DEVICE) {
    throw ServiceError(Condition::no_device, "The iPhone " + serial + " is not attached by USB.");
  }
  check(derr, "Opening the device");

  lockdownd_client_t raw_client = nullptr;
  check(lockdownd_client_new(device.get(), &raw_client, kLabel), "Connecting to lockdown");
  LockdownPtr client(raw_client);

  ServiceSocket out;
  plist_t raw_version = nullptr;
  check(lockdownd_get_value(client.get(), nullptr, "ProductVersion", &raw_version),
        "Reading the iOS version");
  PlistPtr version(raw_version);
  if (version && plist_get_node_type(version.get()) == PLIST_STRING) {
    out.product_version = string_value(version.get());
  }
  if (out.product_version.empty()) {
    throw ServiceError(Condition::layer, "The iPhone did not report its iOS version.");
  }
  if (parse_ios_version(out.product_version) < parse_ios_version(min_version)) {
    throw ServiceError(Condition::tunnel_unavailable,
                       developer_tunnel_refusal(out.product_version));
  }

  PairRecord record = read_pair_record(serial);
  lockdownd_error_t lerr = start_lockdown_session(client.get(), record.host_id.c_str());
  if (lerr == LOCKDOWN_E_INVALID_HOST_ID) {
    throw ServiceError(Condition::not_paired, "The iPhone no longer trusts this computer.");
  }
  check(lerr, "Starting the lockdown session");

  lockdownd_service_descriptor_t raw_descriptor = nullptr;
  lerr = lockdownd_start_service(client.get(), service.c_str(), &raw_descriptor);
  ServiceDescriptorPtr descriptor(raw_descriptor);
  if (lerr == LOCKDOWN_E_INVALID_SERVICE) {
    throw ServiceError(Condition::tunnel_unavailable,
                       "The iPhone (iOS " + out.product_version + ") does not offer the " +
                           "developer tunnel service; it needs iOS " + min_version +
                           " or later with Developer Mode on.");
  }
  check(lerr, "Starting the service " + service);
  out.tls = descriptor->ssl_enabled != 0;

  idevice_connection_t raw_connection = nullptr;
  check(idevice_connect(device.get(), descriptor->port, &raw_connection),
        "Connecting to the service " + service);
  int fd = -1;
  idevice_error_t ferr = idevice_connection_get_fd(raw_connection, &fd);
  // The connection object owns its socket; keep a duplicate and let the object go.
  const int own = ferr == IDEVICE_E_SUCCESS
                      ? stream_socket::to_int(stream_socket::duplicate(stream_socket::from_int(fd)))
                      : -1;
  idevice_disconnect(raw_connection);
  if (own < 0) {
    throw ServiceError(Condition::os_io, "The service connection to the iPhone has no socket.");
  }
  out.fd = own;
  out.certificate_pem = std::move(record.certificate_pem);
  out.private_key_pem = std::move(record.private_key_pem);
  return out;
}

}  // namespace pexora::device::real
