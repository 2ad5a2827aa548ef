#include "real/fake_usbmuxd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <plist/plist.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "real/pair_identity.hpp"

namespace pexora::test {

namespace {

using Plist = std::unique_ptr<void, decltype(&plist_free)>;
Plist own(plist_t p) {
  return Plist(p, &plist_free);
}

std::string get_string(plist_t dict, const char* key) {
  plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
  if (!node || plist_get_node_type(node) != PLIST_STRING) return {};
  char* raw = nullptr;
  plist_get_string_val(node, &raw);
  std::string out = raw ? raw : "";
  free(raw);
  return out;
}

uint64_t get_uint(plist_t dict, const char* key) {
  plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
  uint64_t v = 0;
  if (node && plist_get_node_type(node) == PLIST_UINT) plist_get_uint_val(node, &v);
  return v;
}

std::string get_data(plist_t dict, const char* key) {
  plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
  if (!node || plist_get_node_type(node) != PLIST_DATA) return {};
  char* raw = nullptr;
  uint64_t len = 0;
  plist_get_data_val(node, &raw, &len);
  std::string out(raw ? raw : "", raw ? len : 0);
  free(raw);
  return out;
}

std::string to_xml(plist_t p) {
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(p, &xml, &len);
  std::string out(xml, len);
  plist_to_xml_free(xml);
  return out;
}

// A byte stream on a socket, optionally inside TLS.
class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}
  ~Stream() { end_tls(); }

  bool read_exact(char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      long r = ssl_ ? SSL_read(ssl_, out + got, static_cast<int>(n - got))
                    : ::recv(fd_, out + got, n - got, 0);
      if (r <= 0) {
        if (!ssl_ && r < 0 && errno == EINTR) continue;
        return false;
      }
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  bool write_all(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      long r = ssl_ ? SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done))
                    : ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (r <= 0) {
        if (!ssl_ && r < 0 && errno == EINTR) continue;
        return false;
      }
      done += static_cast<std::size_t>(r);
    }
    return true;
  }

  // Reads until the peer closes.
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      long r = ::recv(fd_, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return out;
      out.append(buf, static_cast<std::size_t>(r));
    }
  }

  bool start_tls() {
    ssl_ = SSL_new(phone_tls_context());
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) {
      ERR_clear_error();
      end_tls();
      return false;
    }
    return true;
  }

  void end_tls() {
    if (!ssl_) return;
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
  }

  bool tls() const { return ssl_ != nullptr; }

  // Lockdown framing: 32-bit big-endian length, then a plist (XML or binary).
  Plist read_frame() {
    uint32_t be = 0;
    if (!read_exact(reinterpret_cast<char*>(&be), 4)) return own(nullptr);
    uint32_t len = ntohl(be);
    if (len == 0 || len > 64u * 1024 * 1024) return own(nullptr);
    std::string body(len, '\0');
    if (!read_exact(body.data(), len)) return own(nullptr);
    plist_t p = nullptr;
    plist_from_memory(body.data(), len, &p);
    return own(p);
  }

  bool write_frame(plist_t p) {
    std::string xml = to_xml(p);
    uint32_t be = htonl(static_cast<uint32_t>(xml.size()));
    return write_all(std::string(reinterpret_cast<char*>(&be), 4) + xml);
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

constexpr uint32_t kMuxPlist = 8;
constexpr uint16_t kLockdownPort = 62078;

bool send_mux(int fd, uint32_t tag, plist_t p) {
  std::string xml = to_xml(p);
  uint32_t header[4] = {static_cast<uint32_t>(16 + xml.size()), 1, kMuxPlist, tag};
  std::string packet(reinterpret_cast<char*>(header), 16);
  packet += xml;
  Stream s(fd);
  return s.write_all(packet);
}

bool send_result(int fd, uint32_t tag, uint64_t number) {
  Plist p = own(plist_new_dict());
  plist_dict_set_item(p.get(), "MessageType", plist_new_string("Result"));
  plist_dict_set_item(p.get(), "Number", plist_new_uint(number));
  return send_mux(fd, tag, p.get());
}

}  // namespace

// The phone side of a connection made through Connect.
class LockdownPeer {
 public:
  LockdownPeer(FakeUsbmuxd& mux, std::string serial, int fd)
      : mux_(mux), serial_(std::move(serial)), stream_(fd) {}

  void run_lockdown() {
    for (;;) {
      Plist request = stream_.read_frame();
      if (!request) return;
      std::string name = get_string(request.get(), "Request");
      if (should_drop(name)) return;
      Plist reply = own(plist_new_dict());
      plist_dict_set_item(reply.get(), "Request", plist_new_string(name.c_str()));
      bool start_tls = false, end = false;
      if (name == "QueryType") {
        plist_dict_set_item(reply.get(), "Type", plist_new_string("com.apple.mobile.lockdown"));
      } else if (name == "GetValue") {
        get_value(request.get(), reply.get());
      } else if (name == "StartSession") {
        start_tls = start_session(request.get(), reply.get());
      } else if (name == "StopSession") {
        session_ = false;
        end = true;  // the session's TLS ends here; this peer hangs up after answering
      } else if (name == "StartService") {
        start_service(request.get(), reply.get());
      } else if (name == "Pair") {
        pair(request.get(), reply.get());
      } else if (name == "Goodbye") {
        plist_dict_set_item(reply.get(), "Result", plist_new_string("Success"));
        end = true;
      } else {
        error(reply.get(), "UnknownRequest");
      }
      if (!stream_.write_frame(reply.get())) return;
      if (start_tls && !stream_.start_tls()) return;
      if (end) return;
    }
  }

  void run_image_mounter() {
    for (;;) {
      Plist request = stream_.read_frame();
      if (!request) return;
      std::string command = get_string(request.get(), "Command");
      if (should_drop(command)) return;
      Plist reply = own(plist_new_dict());
      FakePhone p = state();
      if (p.mounter_locked && command != "Hangup") {
        error(reply.get(), "DeviceLocked");
      } else if (command == "LookupImage") {
        plist_t signatures = plist_new_array();
        if (p.image_mounted && p.lookup_lists_image) {
          plist_array_append_item(signatures, plist_new_data("sig", 3));
        }
        plist_dict_set_item(reply.get(), "ImageSignature", signatures);
        plist_dict_set_item(reply.get(), "Status", plist_new_string("Complete"));
      } else if (command == "CopyDevices") {
        plist_t list = plist_new_array();
        if (p.image_mounted) {
          plist_t entry = plist_new_dict();
          plist_dict_set_item(
              entry, "DiskImageType",
              plist_new_string(std::stoi(p.version) >= 17 ? "Personalized" : "Developer"));
          plist_array_append_item(list, entry);
        }
        plist_dict_set_item(reply.get(), "EntryList", list);
        plist_dict_set_item(reply.get(), "Status", plist_new_string("Complete"));
      } else if (command == "QueryPersonalizationIdentifiers") {
        plist_t ids = plist_new_dict();
        plist_dict_set_item(ids, "BoardId", plist_new_uint(p.board_id));
        plist_dict_set_item(ids, "ChipID", plist_new_uint(p.chip_id));
        plist_dict_set_item(ids, "SecurityDomain", plist_new_uint(1));
        plist_dict_set_item(ids, "Ap,SikaFuse", plist_new_uint(0));
        plist_dict_set_item(reply.get(), "PersonalizationIdentifiers", ids);
      } else if (command == "QueryPersonalizationManifest") {
        std::string digest = get_data(request.get(), "ImageSignature");
        mux_.update(serial_, [&](FakePhone& f) { f.manifest_query_digest = digest; });
        if (p.stored_manifest.empty()) return;  // a miss: the phone hangs up
        plist_dict_set_item(reply.get(), "ImageSignature",
                            plist_new_data(p.stored_manifest.data(), p.stored_manifest.size()));
      } else if (command == "QueryNonce") {
        mux_.update(serial_, [](FakePhone& f) { ++f.nonce_queries; });
        plist_dict_set_item(reply.get(), "PersonalizationNonce",
                            plist_new_data(p.nonce.data(), p.nonce.size()));
      } else if (command == "ReceiveBytes") {
        uint64_t size = get_uint(request.get(), "ImageSize");
        std::string signature = get_data(request.get(), "ImageSignature");
        plist_dict_set_item(reply.get(), "Status", plist_new_string("ReceiveBytesAck"));
        if (!stream_.write_frame(reply.get())) return;
        if (p.hang_up_after_bytes > 0 && p.hang_up_after_bytes < size) {
          std::string part(p.hang_up_after_bytes, '\0');
          stream_.read_exact(part.data(), part.size());
          mux_.hang_up(serial_);
          return;
        }
        std::string image(size, '\0');
        if (!stream_.read_exact(image.data(), size)) return;
        mux_.update(serial_, [&](FakePhone& f) {
          f.uploaded_image = image;
          f.uploaded_signature = signature;
        });
        reply = own(plist_new_dict());
        plist_dict_set_item(reply.get(), "Status", plist_new_string("Complete"));
      } else if (command == "MountImage") {
        std::string type = get_string(request.get(), "ImageType");
        std::string signature = get_data(request.get(), "ImageSignature");
        std::string trust_cache = get_data(request.get(), "ImageTrustCache");
        if (!p.developer_mode) {
          error(reply.get(), "InternalError");
          plist_dict_set_item(reply.get(), "DetailedError",
                              plist_new_string("Developer mode is not enabled."));
        } else if (type == "Personalized" &&
                   (trust_cache.empty() || signature != p.uploaded_signature)) {
          error(reply.get(), "InternalError");
          plist_dict_set_item(reply.get(), "DetailedError",
                              plist_new_string("The image was not personalized for this device."));
        } else {
          mux_.update(serial_, [&](FakePhone& f) {
            f.image_mounted = true;
            f.mounted_at = std::chrono::steady_clock::now();
            f.mounted_type = type;
            f.mounted_signature = signature;
            f.mounted_trust_cache = trust_cache;
            if (type == "Personalized") f.stored_manifest = signature;
          });
          plist_dict_set_item(reply.get(), "Status", plist_new_string("Complete"));
        }
      } else if (command == "Hangup") {
        plist_dict_set_item(reply.get(), "Status", plist_new_string("Complete"));
        stream_.write_frame(reply.get());
        return;
      } else {
        error(reply.get(), "UnknownCommand");
      }
      if (!stream_.write_frame(reply.get())) return;
    }
  }

  // `slot` is the entry reserved when the connection was made, so that commands are kept in
  // the order the client connected, whichever connection's thread reads to the end first.
  void run_simulate_location(std::size_t slot) {
    std::string bytes = stream_.read_all();
    mux_.update(serial_, [&](FakePhone& p) { p.location_commands.at(slot) = std::move(bytes); });
  }

 private:
  FakePhone state() { return mux_.phone(serial_); }

  bool should_drop(const std::string& name) {
    if (name.empty() || state().drop_on != name) return false;
    mux_.hang_up(serial_);
    return true;
  }

  static void error(plist_t reply, const char* text) {
    plist_dict_set_item(reply, "Error", plist_new_string(text));
  }

  void get_value(plist_t request, plist_t reply) {
    FakePhone p = state();
    std::string domain = get_string(request, "Domain");
    std::string key = get_string(request, "Key");
    if (!domain.empty()) plist_dict_set_item(reply, "Domain", plist_new_string(domain.c_str()));
    if (!key.empty()) plist_dict_set_item(reply, "Key", plist_new_string(key.c_str()));
    if (domain == "com.apple.security.mac.amfi" && key == "DeveloperModeStatus") {
      if (!session_) return error(reply, "GetProhibited");
      if (std::stoi(p.version) < 16) return error(reply, "MissingValue");
      plist_dict_set_item(reply, "Value", plist_new_bool(p.developer_mode));
      return;
    }
    if (!domain.empty()) return error(reply, "MissingValue");
    plist_t values = plist_new_dict();
    plist_dict_set_item(values, "DeviceName", plist_new_string(p.name.c_str()));
    plist_dict_set_item(values, "ProductVersion", plist_new_string(p.version.c_str()));
    plist_dict_set_item(values, "ProductType", plist_new_string(p.product_type.c_str()));
    plist_dict_set_item(values, "UniqueDeviceID", plist_new_string(p.serial.c_str()));
    plist_dict_set_item(values, "DeviceClass", plist_new_string("iPhone"));
    plist_dict_set_item(values, "UniqueChipID", plist_new_uint(p.ecid));
    const std::string& pub = phone_identity().public_key_pkcs1;
    plist_dict_set_item(values, "DevicePublicKey", plist_new_data(pub.data(), pub.size()));
    if (session_) {
      plist_dict_set_item(values, "ActivationState", plist_new_string("Activated"));
      plist_dict_set_item(values, "WiFiAddress", plist_new_string("a0:b1:c2:d3:e4:f5"));
    }
    if (key.empty()) {
      plist_dict_set_item(reply, "Value", values);
      return;
    }
    plist_t value = plist_dict_get_item(values, key.c_str());
    if (value) {
      plist_dict_set_item(reply, "Value", plist_copy(value));
    } else {
      error(reply, "MissingValue");
    }
    plist_free(values);
  }

  bool start_session(plist_t request, plist_t reply) {
    std::string host_id = get_string(request, "HostID");
    FakePhone p = state();
    if (host_id.empty() || host_id != p.trusted_host_id) {
      error(reply, "InvalidHostID");
      return false;
    }
    session_ = true;
    plist_dict_set_item(reply, "SessionID", plist_new_string("F00D-SESSION"));
    plist_dict_set_item(reply, "EnableSessionSSL", plist_new_bool(1));
    return true;
  }

  void start_service(plist_t request, plist_t reply) {
    std::string service = get_string(request, "Service");
    plist_dict_set_item(reply, "Service", plist_new_string(service.c_str()));
    if (!session_) return error(reply, "SessionInactive");
    FakePhone p = state();
    bool known = service == "com.apple.mobile.mobile_image_mounter" ||
                 (service == "com.apple.dt.simulatelocation" && p.image_mounted &&
                  std::stoi(p.version) < 17);
    bool ssl = false;
    {
      std::lock_guard lock(mux_.mutex_);
      auto extra = mux_.extra_services_.find(service);
      if (!known && extra != mux_.extra_services_.end() && extra->second.offered(p)) {
        known = true;
        ssl = extra->second.ssl;
      }
    }
    if (!known) return error(reply, "InvalidService");
    uint16_t port = 0;
    {
      std::lock_guard lock(mux_.mutex_);
      port = mux_.next_port_++;
      mux_.services_[port] = {serial_, service};
    }
    plist_dict_set_item(reply, "Port", plist_new_uint(port));
    plist_dict_set_item(reply, "EnableServiceSSL", plist_new_bool(ssl ? 1 : 0));
  }

  void pair(plist_t request, plist_t reply) {
    plist_t record = plist_dict_get_item(request, "PairRecord");
    std::string host_id = get_string(record, "HostID");
    PairAnswer answer = PairAnswer::accept;
    mux_.update(serial_, [&](FakePhone& p) {
      ++p.pair_requests;
      if (p.pending_rounds > 0) {
        --p.pending_rounds;
        answer = PairAnswer::pending;
      } else {
        answer = p.pair_answer;
      }
      if (answer == PairAnswer::accept) p.trusted_host_id = host_id;
    });
    switch (answer) {
      case PairAnswer::accept:
        plist_dict_set_item(reply, "EscrowBag", plist_new_data("escrow", 6));
        break;
      case PairAnswer::deny:
        error(reply, "UserDeniedPairing");
        break;
      case PairAnswer::pending:
        error(reply, "PairingDialogResponsePending");
        break;
      case PairAnswer::locked:
        error(reply, "PasswordProtected");
        break;
    }
  }

  FakeUsbmuxd& mux_;
  std::string serial_;
  Stream stream_;
  bool session_ = false;
};

FakeUsbmuxd::FakeUsbmuxd(std::filesystem::path socket_path) : path_(std::move(socket_path)) {
  std::filesystem::remove(path_);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!bound && fd >= 0) ::close(fd);
  start(bound ? fd : -1, path_.string());
}

FakeUsbmuxd::FakeUsbmuxd(Tcp tcp) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(tcp.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                     ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (!bound && fd >= 0) ::close(fd);
  port_ = bound ? ntohs(addr.sin_port) : tcp.port;
  start(bound ? fd : -1, "127.0.0.1:" + std::to_string(port_));
}

// Listens on the bound `listen_fd` (-1: binding failed) and starts accepting.
void FakeUsbmuxd::start(int listen_fd, const std::string& where) {
  listen_fd_ = listen_fd;
  if (listen_fd_ < 0 || ::listen(listen_fd_, 64) != 0 || ::pipe(wake_) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("fake usbmuxd cannot listen on " + where);
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

std::string FakeUsbmuxd::address() const {
  if (path_.empty()) return "127.0.0.1:" + std::to_string(port_);
  return "UNIX:" + path_.string();
}

FakeUsbmuxd::~FakeUsbmuxd() {
  stop();
}

void FakeUsbmuxd::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  char c = 0;
  [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

void FakeUsbmuxd::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (port_ != 0) {
      // Requests are small and answered at once: no waiting to gather a segment.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    std::lock_guard lock(mutex_);
    if (stopped_) {
      ::close(fd);
      return;
    }
    ++open_;
    client_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeUsbmuxd::serve(int fd) {
  while (serve_mux_request(fd)) {
  }
  std::lock_guard lock(mutex_);
  std::erase(client_fds_, fd);
  ::close(fd);
  --open_;
}

// One multiplexer request; false when the connection is done (closed, or handed to a service).
bool FakeUsbmuxd::serve_mux_request(int fd) {
  uint32_t header[4];
  Stream s(fd);
  if (!s.read_exact(reinterpret_cast<char*>(header), sizeof header)) return false;
  uint32_t length = header[0], tag = header[3];
  if (length < 16 || length > 1024 * 1024) return false;
  std::string body(length - 16, '\0');
  if (!s.read_exact(body.data(), body.size())) return false;
  if (header[1] != 1 || header[2] != kMuxPlist) return send_result(fd, tag, 6);  // BADVERSION
  plist_t raw = nullptr;
  plist_from_memory(body.data(), static_cast<uint32_t>(body.size()), &raw);
  Plist request = own(raw);
  std::string type = get_string(request.get(), "MessageType");

  if (type == "ListDevices") {
    Plist reply = own(plist_new_dict());
    plist_t list = plist_new_array();
    {
      std::lock_guard lock(mutex_);
      for (const Phone& p : phones_) {
        plist_array_append_item(list, attached_message(p));
      }
    }
    plist_dict_set_item(reply.get(), "DeviceList", list);
    return send_mux(fd, tag, reply.get());
  }
  if (type == "Listen") {
    // Not a request that ends: the connection stays open until the client or the multiplexer
    // closes it, and is not counted among the open ones.
    {
      std::lock_guard lock(mutex_);
      if (!send_result(fd, tag, 0)) return false;
      for (const Phone& p : phones_) {
        Plist attached = own(attached_message(p));
        if (!send_mux(fd, 0, attached.get())) return false;
      }
      listeners_.push_back(fd);
      --open_;
    }
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    std::lock_guard lock(mutex_);
    std::erase(listeners_, fd);
    ++open_;
    return false;
  }
  if (type == "ReadBUID") {
    Plist reply = own(plist_new_dict());
    plist_dict_set_item(reply.get(), "BUID", plist_new_string(buid_.c_str()));
    return send_mux(fd, tag, reply.get());
  }
  if (type == "ReadPairRecord") {
    auto record = pair_record(get_string(request.get(), "PairRecordID"));
    if (!record) return send_result(fd, tag, ENOENT);
    Plist reply = own(plist_new_dict());
    plist_dict_set_item(reply.get(), "PairRecordData",
                        plist_new_data(record->data(), record->size()));
    return send_mux(fd, tag, reply.get());
  }
  if (type == "SavePairRecord") {
    std::string id = get_string(request.get(), "PairRecordID");
    std::string data = get_data(request.get(), "PairRecordData");
    if (id.empty() || data.empty()) return send_result(fd, tag, EINVAL);
    set_pair_record(id, data);
    return send_result(fd, tag, 0);
  }
  if (type == "DeletePairRecord") {
    std::lock_guard lock(mutex_);
    bool erased = records_.erase(get_string(request.get(), "PairRecordID")) > 0;
    return send_result(fd, tag, erased ? 0 : ENOENT);
  }
  if (type == "Connect") {
    auto id = static_cast<uint32_t>(get_uint(request.get(), "DeviceID"));
    auto port = ntohs(static_cast<uint16_t>(get_uint(request.get(), "PortNumber")));
    std::string serial, service;
    std::size_t location_slot = 0;
    {
      std::lock_guard lock(mutex_);
      Phone* phone = find_by_id(id);
      if (!phone || !phone->state.usb) return send_result(fd, tag, 2) && false;  // BADDEV
      serial = phone->state.serial;
      if (port != kLockdownPort) {
        auto it = services_.find(port);
        if (it == services_.end() || it->second.serial != serial) {
          return send_result(fd, tag, 3) && false;  // CONNREFUSED
        }
        service = it->second.name;
        services_.erase(it);
        if (service == "com.apple.dt.simulatelocation") {
          location_slot = phone->state.location_commands.size();
          phone->state.location_commands.emplace_back();
        }
      }
    }
    if (!send_result(fd, tag, 0)) return false;
    {
      std::lock_guard lock(mutex_);
      phone_fds_.emplace(serial, fd);
    }
    struct Unregister {
      FakeUsbmuxd& mux;
      int fd;
      ~Unregister() {
        std::lock_guard lock(mux.mutex_);
        std::erase_if(mux.phone_fds_, [&](const auto& e) { return e.second == fd; });
      }
    } unregister{*this, fd};
    ServiceHandler extra;
    {
      std::lock_guard lock(mutex_);
      auto it = extra_services_.find(service);
      if (it != extra_services_.end()) extra = it->second.serve;
    }
    if (extra) {
      extra(serial, fd);
      return false;
    }
    LockdownPeer peer(*this, serial, fd);
    if (service.empty()) {
      peer.run_lockdown();
    } else if (service == "com.apple.mobile.mobile_image_mounter") {
      peer.run_image_mounter();
    } else {
      peer.run_simulate_location(location_slot);
    }
    return false;
  }
  return send_result(fd, tag, 1);  // BADCOMMAND
}

void FakeUsbmuxd::add_service(std::string name, bool ssl,
                              std::function<bool(const FakePhone&)> offered, ServiceHandler serve) {
  std::lock_guard lock(mutex_);
  extra_services_[std::move(name)] = {ssl, std::move(offered), std::move(serve)};
}

void FakeUsbmuxd::hang_up(const std::string& serial) {
  std::lock_guard lock(mutex_);
  auto [first, last] = phone_fds_.equal_range(serial);
  for (auto it = first; it != last; ++it) ::shutdown(it->second, SHUT_RDWR);
}

void FakeUsbmuxd::add(FakePhone phone) {
  std::lock_guard lock(mutex_);
  phones_.push_back({std::move(phone), next_id_++});
  Plist attached = own(attached_message(phones_.back()));
  for (int fd : listeners_) send_mux(fd, 0, attached.get());
}

void FakeUsbmuxd::remove_all() {
  std::lock_guard lock(mutex_);
  while (!phones_.empty()) detach(phones_.back().state.serial);
}

void FakeUsbmuxd::remove(const std::string& serial) {
  std::lock_guard lock(mutex_);
  find(serial);
  detach(serial);
}

void FakeUsbmuxd::detach(const std::string& serial) {
  auto it = std::find_if(phones_.begin(), phones_.end(),
                         [&](const Phone& p) { return p.state.serial == serial; });
  Plist detached = own(plist_new_dict());
  plist_dict_set_item(detached.get(), "MessageType", plist_new_string("Detached"));
  plist_dict_set_item(detached.get(), "DeviceID", plist_new_uint(it->id));
  phones_.erase(it);
  for (int fd : listeners_) send_mux(fd, 0, detached.get());
}

// A device's Attached message, as the multiplexer sends it on a listening connection and in
// ListDevices' DeviceList.
plist_t FakeUsbmuxd::attached_message(const Phone& p) {
  plist_t props = plist_new_dict();
  plist_dict_set_item(props, "DeviceID", plist_new_uint(p.id));
  plist_dict_set_item(props, "SerialNumber", plist_new_string(p.state.serial.c_str()));
  if (p.state.usb) {
    plist_dict_set_item(props, "ConnectionType", plist_new_string("USB"));
    plist_dict_set_item(props, "ConnectionSpeed", plist_new_uint(480000000));
    plist_dict_set_item(props, "LocationID", plist_new_uint(0x14100000 + p.id));
    plist_dict_set_item(props, "ProductID", plist_new_uint(0x12a8));
  } else {
    // A sockaddr as Apple's multiplexer gives it: length, family, port, IPv4 address.
    unsigned char sa[16] = {16, 2, 0xf2, 0x7e, 192, 0, 2, static_cast<unsigned char>(p.id)};
    plist_dict_set_item(props, "ConnectionType", plist_new_string("Network"));
    plist_dict_set_item(props, "NetworkAddress",
                        plist_new_data(reinterpret_cast<char*>(sa), sizeof sa));
    plist_dict_set_item(props, "EscapedFullServiceName",
                        plist_new_string("a0:b1:c2:d3:e4:f5@fe80::1._apple-mobdev2._tcp"));
  }
  plist_t entry = plist_new_dict();
  plist_dict_set_item(entry, "DeviceID", plist_new_uint(p.id));
  plist_dict_set_item(entry, "MessageType", plist_new_string("Attached"));
  plist_dict_set_item(entry, "Properties", props);
  return entry;
}

FakePhone FakeUsbmuxd::phone(const std::string& serial) {
  std::lock_guard lock(mutex_);
  return find(serial);
}

FakePhone& FakeUsbmuxd::find(const std::string& serial) {
  for (Phone& p : phones_) {
    if (p.state.serial == serial) return p.state;
  }
  throw std::out_of_range("no fake phone " + serial);
}

FakeUsbmuxd::Phone* FakeUsbmuxd::find_by_id(uint32_t id) {
  for (Phone& p : phones_) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

void FakeUsbmuxd::set_pair_record(const std::string& udid, std::string record) {
  std::lock_guard lock(mutex_);
  records_[udid] = std::move(record);
}

std::optional<std::string> FakeUsbmuxd::pair_record(const std::string& udid) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(udid);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

bool FakeUsbmuxd::wait_idle(double seconds) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (open_ > 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace pexora::test
