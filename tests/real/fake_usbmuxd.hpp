// A test peer that speaks the real wire protocols: a USB multiplexer on a Unix socket (plist
// protocol: ListDevices, Listen with its Attached and Detached messages, Connect, ReadBUID,
// ReadPairRecord, SavePairRecord, DeletePairRecord) and, behind Connect, each phone's lockdown
// service (QueryType, GetValue, StartSession with TLS, StartService, Pair with the trust-dialog
// outcomes, StopSession), its image mounter (LookupImage, CopyDevices, ReceiveBytes, MountImage,
// Hangup, and for the personalized image QueryPersonalizationIdentifiers,
// QueryPersonalizationManifest, QueryNonce) and its legacy simulate-location service. libusbmuxd
// reaches it when USBMUXD_SOCKET_ADDRESS is "UNIX:<socket path>", or, listening on TCP
// 127.0.0.1 as Windows' multiplexer does, "127.0.0.1:<port>".
#pragma once

#include <plist/plist.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pexora::test {

enum class PairAnswer { accept, deny, pending, locked };

struct FakePhone {
  std::string serial;
  bool usb = true;
  std::string name = "Test iPhone";
  std::string version = "16.4";
  std::string product_type = "iPhone14,2";
  std::string trusted_host_id;  // the HostID the phone trusts; empty: it trusts no computer
  bool developer_mode = true;
  bool image_mounted = false;
  std::chrono::steady_clock::time_point mounted_at{};  // when a mount last mounted the image
  PairAnswer pair_answer = PairAnswer::accept;
  int pending_rounds = 0;  // answers "pending" this many times before pair_answer
  // A lockdown request or mounter command answered by hanging up every connection to the
  // phone, as when it is unplugged or its services crash.
  std::string drop_on;

  // The personalized image (iOS 17 and later).
  uint64_t ecid = 0x1A2B3C4D5E6F7ull;  // UniqueChipID
  uint64_t board_id = 0x0C;
  uint64_t chip_id = 0x8120;
  std::string nonce = std::string(32, '\x5a');
  // The ticket the phone kept from an earlier mount; empty: QueryPersonalizationManifest misses
  // and the phone hangs up, as real phones do. A personalized mount stores its ticket here.
  std::string stored_manifest;
  bool lookup_lists_image = true;       // false: LookupImage shows nothing even when mounted
  bool mounter_locked = false;          // every mounter command answers "DeviceLocked"
  std::size_t hang_up_after_bytes = 0;  // ReceiveBytes hangs up after this many bytes (0: never)

  // Observed by tests.
  std::vector<std::string> location_commands;  // raw bytes, one entry per connection
  std::string uploaded_image;                  // bytes received by ReceiveBytes
  std::string uploaded_signature;
  int pair_requests = 0;
  std::string manifest_query_digest;  // ImageSignature of QueryPersonalizationManifest
  int nonce_queries = 0;
  std::string mounted_type;  // ImageType of the last successful MountImage
  std::string mounted_signature;
  std::string mounted_trust_cache;  // ImageTrustCache of the last successful MountImage
};

class FakeUsbmuxd {
 public:
  explicit FakeUsbmuxd(std::filesystem::path socket_path);
  // On TCP 127.0.0.1:`port`; 0 takes a free port (port() tells which).
  struct Tcp {
    uint16_t port = 0;
  };
  explicit FakeUsbmuxd(Tcp tcp);
  ~FakeUsbmuxd();
  FakeUsbmuxd(const FakeUsbmuxd&) = delete;
  FakeUsbmuxd& operator=(const FakeUsbmuxd&) = delete;

  // The value for USBMUXD_SOCKET_ADDRESS: "UNIX:<path>", or "127.0.0.1:<port>" on TCP.
  std::string address() const;
  uint16_t port() const { return port_; }  // 0 on a Unix socket
  const std::string& buid() const { return buid_; }

  // Plugs a phone in or out; listening connections are told (Attached, Detached).
  void add(FakePhone phone);
  void remove(const std::string& serial);
  void remove_all();                           // unplugs every phone
  FakePhone phone(const std::string& serial);  // a copy of its current state
  template <class F>
  void update(const std::string& serial, F f) {
    std::lock_guard lock(mutex_);
    f(find(serial));
  }

  // An extra phone service: StartService of `name` succeeds on phones for which `offered` says
  // so (EnableServiceSSL set as `ssl`), and a connection to it is handed to `serve` with the
  // phone's serial and the raw socket, on the connection's own thread. `serve` returns when it
  // is done with the socket; the socket is closed after it.
  using ServiceHandler = std::function<void(const std::string& serial, int fd)>;
  void add_service(std::string name, bool ssl, std::function<bool(const FakePhone&)> offered,
                   ServiceHandler serve);

  void set_pair_record(const std::string& udid, std::string record);
  std::optional<std::string> pair_record(const std::string& udid);

  // Client connections currently open (multiplexer requests and tunnelled connections; a
  // listening connection is not one).
  int open_connections() const { return open_; }
  // Waits (generously) until no client connection is open; false when some stay open.
  bool wait_idle(double seconds = 20.0) const;

  void stop();

 private:
  struct Phone {
    FakePhone state;
    uint32_t id = 0;
  };
  struct Service {
    std::string serial;
    std::string name;
  };
  struct ExtraService {
    bool ssl = false;
    std::function<bool(const FakePhone&)> offered;
    ServiceHandler serve;
  };

  void start(int listen_fd, const std::string& where);
  void accept_loop();
  void detach(const std::string& serial);  // with the mutex held
  static plist_t attached_message(const Phone& p);
  void hang_up(const std::string& serial);
  void serve(int fd);
  bool serve_mux_request(int fd);
  FakePhone& find(const std::string& serial);
  Phone* find_by_id(uint32_t id);

  std::filesystem::path path_;  // empty on TCP
  uint16_t port_ = 0;
  std::string buid_ = "5E1F0A4C-1B7D-4C2E-9F3A-6D8B2C1E0F47";
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<Phone> phones_;
  std::map<std::string, std::string> records_;
  std::map<uint16_t, Service> services_;
  std::map<std::string, ExtraService> extra_services_;
  uint16_t next_port_ = 49152;
  uint32_t next_id_ = 1;
  std::vector<std::thread> workers_;
  std::vector<int> client_fds_;
  std::vector<int> listeners_;                 // listening connections
  std::multimap<std::string, int> phone_fds_;  // connections handed to a phone, by serial
  std::atomic<int> open_{0};
  bool stopped_ = false;

  friend class LockdownPeer;
};

}  // namespace pexora::test
