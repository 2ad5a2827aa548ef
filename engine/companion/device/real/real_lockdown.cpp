#include "companion/device/real/real_lockdown.hpp"

#include <chrono>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "companion/device/ios_version.hpp"
#include "companion/device/real/errors.hpp"
#include "companion/device/real/handles.hpp"
#include "companion/device/real/legacy_location.hpp"
#include "companion/device/real/plist_json.hpp"
#include "companion/device/real/plist_service.hpp"
#include "companion/device/real/stream_socket.hpp"
#include "devtunnel/bounded_plist.hpp"

namespace pexora::device::real {

namespace {

constexpr const char* kLabel = "pexora-companion";
constexpr const char* kImageMounterService = "com.apple.mobile.mobile_image_mounter";
// Where an uploaded image is staged before the mount (iOS 7 and later).
constexpr const char* kStagingPath = "/private/var/mobile/Media/PublicStaging/staging.dimage";

std::string udid_of(idevice_t device, const std::string& fallback) {
  char* raw = nullptr;
  idevice_get_udid(device, &raw);
  CString udid(raw);
  return udid ? std::string(udid.get()) : fallback;
}

// The HostID of this computer's pair record for the phone; empty when there is none.
std::string stored_host_id(const std::string& udid) {
  auto record = stored_pair_record(udid);
  return record ? record->host_id : std::string();
}

}  // namespace

std::optional<PairRecord> stored_pair_record(const std::string& udid) {
  char* raw = nullptr;
  uint32_t size = 0;
  if (usbmuxd_read_pair_record(udid.c_str(), &raw, &size) < 0 || !raw) return std::nullopt;
  CString data(raw);
  PlistPtr record(devtunnel::parse_plist(devtunnel::as_bytes({data.get(), size})));
  PairRecord out;
  out.host_id = dict_string(record.get(), "HostID").value_or("");
  out.certificate_pem = dict_data(record.get(), "HostCertificate").value_or("");
  out.private_key_pem = dict_data(record.get(), "HostPrivateKey").value_or("");
  return out;
}

// libimobiledevice has no accessor for the socket: its lockdown client begins with its
// property-list client, which begins with its service client, which begins with the connection
// (libimobiledevice 1.3, and unchanged since 1.2 up to today's sources).
int lockdown_socket(lockdownd_client_t client) {
  if (!client) return -1;
  void* plist_client = *reinterpret_cast<void**>(client);
  if (!plist_client) return -1;
  void* service_client = *static_cast<void**>(plist_client);
  if (!service_client) return -1;
  auto* connection = *static_cast<idevice_connection_t*>(service_client);
  int fd = -1;
  if (!connection || idevice_connection_get_fd(connection, &fd) != IDEVICE_E_SUCCESS) return -1;
  return stream_socket::is_socket(stream_socket::from_int(fd)) ? fd : -1;
}

namespace {

// As long as libimobiledevice waits for any one answer of the phone.
constexpr std::chrono::seconds kHandshakeReadTimeout{10};

class RealLockdown : public Lockdown {
 public:
  RealLockdown(std::string serial, std::shared_ptr<DiskImageCache> images)
      : serial_(std::move(serial)), images_(std::move(images)) {}

  void open(const ConnectOptions& options) {
    idevice_t raw_device = nullptr;
    idevice_error_t derr =
        idevice_new_with_options(&raw_device, serial_.c_str(), IDEVICE_LOOKUP_USBMUX);
    device_.reset(raw_device);
    if (derr == IDEVICE_E_NO_DEVICE) {
      throw ServiceError(Condition::no_device,
                         "The iPhone " + serial_ + " is not attached by USB.");
    }
    checked(derr, "Opening the device");
    udid_ = udid_of(device_.get(), serial_);

    lockdownd_client_t raw_client = nullptr;
    lockdownd_error_t lerr = lockdownd_client_new(device_.get(), &raw_client, kLabel);
    client_.reset(raw_client);
    checked(lerr, "Connecting to lockdown");
    read_values();

    paired_ = start_session();
    if (!paired_ && options.autopair) {
      pair(options);
      paired_ = start_session();
      if (!paired_) {
        throw ServiceError(Condition::not_paired,
                           "The iPhone did not accept the new pairing record.");
      }
    }
    if (paired_) read_values();  // a session shows more than an unpaired connection
  }

  nlohmann::json device_values() override { return values_; }
  bool paired() override { return paired_; }

  bool has_developer_mode_setting() override {
    return device::has_developer_mode_setting(parse_ios_version(product_version()));
  }

  std::string product_version() override {
    auto it = values_.find("ProductVersion");
    return it != values_.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  bool developer_mode_status() override {
    require_session();
    plist_t raw = nullptr;
    lockdownd_error_t err =
        lockdownd_get_value(client(), "com.apple.security.mac.amfi", "DeveloperModeStatus", &raw);
    PlistPtr value(raw);
    checked(err, "Reading the Developer Mode status");
    if (!value || plist_get_node_type(value.get()) != PLIST_BOOLEAN) {
      throw ServiceError(Condition::layer, "The iPhone gave no Developer Mode status.");
    }
    uint8_t on = 0;
    plist_get_bool_val(value.get(), &on);
    return on != 0;
  }

  std::string image_type() override {
    return uses_personalized_image(parse_ios_version(product_version())) ? "Personalized"
                                                                         : "Developer";
  }

  bool image_mounted(const std::string& type) override {
    ImageMounterPtr mounter = open_image_mounter();
    bool mounted = lookup(mounter.get(), type);
    mobile_image_mounter_hangup(mounter.get());
    return mounted;
  }

  MountResult auto_mount() override {
    std::string type = image_type();
    if (image_mounted(type)) return MountResult::already_mounted;
    if (type != "Developer") {
      throw ServiceError(Condition::tunnel_required,
                         "iOS " + product_version() +
                             " mounts its developer disk image over the developer tunnel.");
    }
    DeveloperImage image = images_->obtain(product_version());
    mount(image);
    return MountResult::mounted;
  }

  void legacy_set(double latitude, double longitude) override {
    send_location_command(encode_set_location(latitude, longitude));
  }

  void legacy_clear() override { send_location_command(encode_clear_location()); }

  void close() override {
    client_.reset();  // stops the session and closes the connection
    device_.reset();
  }

  idevice_t device_handle() { return device_.get(); }

  ServiceDescriptorPtr start_owned_service(const char* name) {
    ServiceDescriptorPtr descriptor;
    start_service(name, descriptor);
    return descriptor;
  }

  PlistPtr value(const char* domain, const char* key) {
    require_session();
    plist_t raw = nullptr;
    lockdownd_error_t err = lockdownd_get_value(client(), domain, key, &raw);
    PlistPtr value(raw);
    if (err == LOCKDOWN_E_MISSING_VALUE) return nullptr;
    checked(err, std::string("Reading the device value ") + key);
    return value;
  }

 private:
  lockdownd_client_t client() {
    if (!client_) throw ServiceError(Condition::layer, "The lockdown connection is closed.");
    return client_.get();
  }

  void require_session() {
    if (!paired_) {
      throw ServiceError(Condition::not_paired, "This computer is not paired with the iPhone.");
    }
  }

  void read_values() {
    plist_t raw = nullptr;
    lockdownd_error_t err = lockdownd_get_value(client(), nullptr, nullptr, &raw);
    PlistPtr values(raw);
    checked(err, "Reading the device values");
    nlohmann::json json = plist_to_json(values.get());
    values_ = json.is_object() ? std::move(json) : nlohmann::json::object();
  }

  // True when the phone accepted this computer's pairing identity; false when there is none
  // or the phone no longer knows it.
  bool start_session() {
    std::string host_id = stored_host_id(udid_);
    if (host_id.empty()) return false;
    lockdownd_error_t err = start_lockdown_session(client(), host_id.c_str());
    if (err == LOCKDOWN_E_INVALID_HOST_ID) return false;
    checked(err, "Starting the lockdown session");
    return true;
  }

  // Sends the pairing request until the user answers the trust dialog or the time is up. The
  // library generates the pairing identity and, once the phone accepts it, saves the record
  // through the multiplexer.
  void pair(const ConnectOptions& options) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(options.pair_timeout_seconds));
    auto pause = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options.pair_retry_seconds));
    for (;;) {
      lockdownd_error_t err = lockdownd_pair(client(), nullptr);
      if (err == LOCKDOWN_E_SUCCESS) return;
      if (err != LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING || Clock::now() + pause > deadline) {
        checked(err, "Pairing with the iPhone");
      }
      std::this_thread::sleep_for(pause);
    }
  }

  lockdownd_service_descriptor_t start_service(const char* name, ServiceDescriptorPtr& holder) {
    require_session();
    lockdownd_service_descriptor_t raw = nullptr;
    lockdownd_error_t err = lockdownd_start_service(client(), name, &raw);
    holder.reset(raw);
    checked(err, std::string("Starting the service ") + name);
    return raw;
  }

  ImageMounterPtr open_image_mounter() {
    ServiceDescriptorPtr descriptor;
    start_service(kImageMounterService, descriptor);
    mobile_image_mounter_client_t raw = nullptr;
    mobile_image_mounter_error_t err =
        mobile_image_mounter_new(device_.get(), descriptor.get(), &raw);
    ImageMounterPtr mounter(raw);
    checked(err, "Connecting to the image mounter");
    return mounter;
  }

  // libimobiledevice reports a connection that the phone closed as an unknown or malformed
  // answer. Whether the lockdown connection still answers tells a lost connection (the phone
  // was unplugged or its services went away) from a request the phone refused.
  template <class E>
  void checked(E error, const std::string& what) {
    if (static_cast<int>(error) == 0) return;
    if (ambiguous(error) && !connection_alive()) {
      throw ServiceError(Condition::os_io,
                         error_text(what, error) + "; the connection to the iPhone was lost.");
    }
    fail(what, error);
  }

  static bool ambiguous(lockdownd_error_t e) {
    return e == LOCKDOWN_E_UNKNOWN_ERROR || e == LOCKDOWN_E_PLIST_ERROR;
  }
  static bool ambiguous(mobile_image_mounter_error_t e) {
    return e == MOBILE_IMAGE_MOUNTER_E_UNKNOWN_ERROR || e == MOBILE_IMAGE_MOUNTER_E_PLIST_ERROR;
  }
  static bool ambiguous(service_error_t e) { return e == SERVICE_E_UNKNOWN_ERROR; }
  static bool ambiguous(idevice_error_t) { return false; }

  bool connection_alive() {
    if (!client_) return false;
    char* raw = nullptr;
    lockdownd_error_t err = lockdownd_query_type(client_.get(), &raw);
    CString type(raw);
    return err == LOCKDOWN_E_SUCCESS;
  }

  static void check_answer(plist_t answer, const std::string& what) {
    auto error = dict_string(answer, "Error");
    if (!error) return;
    auto detail = dict_string(answer, "DetailedError");
    Condition c = *error == "DeviceLocked" ? Condition::password_required : Condition::layer;
    throw ServiceError(c, what + ": " + *error + (detail ? " (" + *detail + ")" : ""));
  }

  bool lookup(mobile_image_mounter_client_t mounter, const std::string& type) {
    plist_t raw = nullptr;
    mobile_image_mounter_error_t err =
        mobile_image_mounter_lookup_image(mounter, type.c_str(), &raw);
    PlistPtr answer(raw);
    checked(err, "Looking up the developer disk image");
    check_answer(answer.get(), "Looking up the developer disk image");
    if (auto present = dict_bool(answer.get(), "ImagePresent")) return *present;
    plist_t signatures = plist_dict_get_item(answer.get(), "ImageSignature");
    if (!signatures) return false;
    if (plist_get_node_type(signatures) == PLIST_ARRAY) return plist_array_get_size(signatures) > 0;
    return plist_get_node_type(signatures) == PLIST_DATA;
  }

  static void expect_status(plist_t answer, const char* status, const std::string& what) {
    check_answer(answer, what);
    if (dict_string(answer, "Status") != status) {
      throw ServiceError(Condition::layer, what + ": unexpected answer from the image mounter.");
    }
  }

  // Uploads the image and its signature and mounts it, on the mounter's own framing (the
  // library's upload keeps the answers it reads and limits the signature to 64 KiB).
  void mount(const DeveloperImage& image) {
    std::ifstream file(image.image, std::ios::binary);
    if (!file) {
      throw ServiceError(Condition::no_image,
                         "The developer disk image " + image.image.string() + " cannot be read.");
    }
    file.seekg(0, std::ios::end);
    auto size = static_cast<uint64_t>(file.tellg());
    file.seekg(0);

    ServiceDescriptorPtr descriptor;
    start_service(kImageMounterService, descriptor);
    PlistService mounter(device_.get(), descriptor.get(), "the image mounter");
    const std::string upload = "Uploading the developer disk image";

    PlistPtr receive(plist_new_dict());
    plist_dict_set_item(receive.get(), "Command", plist_new_string("ReceiveBytes"));
    plist_dict_set_item(receive.get(), "ImageType", plist_new_string("Developer"));
    plist_dict_set_item(receive.get(), "ImageSize", plist_new_uint(size));
    plist_dict_set_item(receive.get(), "ImageSignature",
                        plist_new_data(image.signature.data(), image.signature.size()));
    mounter.send(receive.get());
    expect_status(mounter.receive().get(), "ReceiveBytesAck", upload);

    mounter.send_stream(file, size,
                        "The developer disk image " + image.image.string() + " was cut short.");
    expect_status(mounter.receive().get(), "Complete", upload);

    PlistPtr mount(plist_new_dict());
    plist_dict_set_item(mount.get(), "Command", plist_new_string("MountImage"));
    plist_dict_set_item(mount.get(), "ImagePath", plist_new_string(kStagingPath));
    plist_dict_set_item(mount.get(), "ImageSignature",
                        plist_new_data(image.signature.data(), image.signature.size()));
    plist_dict_set_item(mount.get(), "ImageType", plist_new_string("Developer"));
    mounter.send(mount.get());
    PlistPtr answer = mounter.receive();
    auto detail = dict_string(answer.get(), "DetailedError").value_or("");
    if (detail.find("is already mounted") == std::string::npos) {
      expect_status(answer.get(), "Complete", "Mounting the developer disk image");
    }

    PlistPtr hangup(plist_new_dict());
    plist_dict_set_item(hangup.get(), "Command", plist_new_string("Hangup"));
    try {
      mounter.send(hangup.get());
      mounter.receive(5'000);
    } catch (const ServiceError&) {
      // The image is mounted; a goodbye that goes unanswered changes nothing.
    }
  }

  void send_location_command(const std::string& bytes) {
    ServiceDescriptorPtr descriptor;
    start_service(kSimulateLocationService, descriptor);
    service_client_t raw = nullptr;
    service_error_t err = service_client_new(device_.get(), descriptor.get(), &raw);
    ServiceClientPtr service(raw);
    checked(err, "Connecting to the simulate-location service");
    uint32_t sent = 0;
    err = service_send(service.get(), bytes.data(), static_cast<uint32_t>(bytes.size()), &sent);
    checked(err, "Sending to the simulate-location service");
    if (sent != bytes.size()) {
      throw ServiceError(Condition::os_io, "The simulate-location command was cut short.");
    }
  }

  std::string serial_;
  std::string udid_;
  std::shared_ptr<DiskImageCache> images_;
  DevicePtr device_;  // declared before client_: the client closes first
  LockdownPtr client_;
  nlohmann::json values_ = nlohmann::json::object();
  bool paired_ = false;
};

class RealSession : public LockdownSession {
 public:
  explicit RealSession(std::unique_ptr<RealLockdown> lockdown) : lockdown_(std::move(lockdown)) {}
  Lockdown& lockdown() override { return *lockdown_; }
  idevice_t device() override { return lockdown_->device_handle(); }
  ServiceDescriptorPtr start_service(const char* name) override {
    return lockdown_->start_owned_service(name);
  }
  PlistPtr value(const char* domain, const char* key) override {
    return lockdown_->value(domain, key);
  }

 private:
  std::unique_ptr<RealLockdown> lockdown_;
};

}  // namespace

lockdownd_error_t start_lockdown_session(lockdownd_client_t client, const char* host_id) {
  stream_socket::ScopedBlocking blocking(stream_socket::from_int(lockdown_socket(client)),
                                         kHandshakeReadTimeout);
  return lockdownd_start_session(client, host_id, nullptr, nullptr);
}

std::unique_ptr<LockdownSession> open_session(const std::string& serial) {
  auto lockdown = std::make_unique<RealLockdown>(serial, nullptr);
  lockdown->open(ConnectOptions{});
  if (!lockdown->paired()) {
    throw ServiceError(Condition::not_paired, "This computer is not paired with the iPhone.");
  }
  return std::make_unique<RealSession>(std::move(lockdown));
}

std::unique_ptr<Lockdown> open_lockdown(const std::string& serial, const ConnectOptions& options,
                                        std::shared_ptr<DiskImageCache> images) {
  auto lockdown = std::make_unique<RealLockdown>(serial, std::move(images));
  lockdown->open(options);  // on failure the destructor closes whatever was opened
  return lockdown;
}

}  // namespace pexora::device::real
