/*
 * Plays the multiplexer daemon on a local socket, so that an engine can list, pair with and
 * connect to phones that exist only in memory. One thread accepts connections and gives each a
 * worker, which answers requests until the client leaves or a Connect turns the socket into a line
 * to a phone service. Phones, pair records, started services and the lists of open descriptors are
 * shared by these threads and the test, guarded by `mutex_`. A service must be started through
 * lockdown before Connect finds its port. Shutting down a socket is how other threads end a
 * worker's wait; the worker itself closes it.
 */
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

#include "real/fake_lockdown_peer.hpp"

namespace pexora::test {

FakeUsbmuxd::FakeUsbmuxd(std::filesystem::path socket_path) : path_(std::move(socket_path)) {
  // A socket file left by an earlier run would make `bind` fail, even with nobody listening on it.
  std::filesystem::remove(path_);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `addr` starts zeroed and the copy leaves the last byte alone, so the path is always
  // terminated.
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!bound && fd >= 0) ::close(fd);
  start(bound ? fd : -1, path_.string());
}

// Port 0 lets the system choose a free port, and `getsockname` reads back which one it was. A
// fixed port allows a multiplexer to come back at the same address.
FakeUsbmuxd::FakeUsbmuxd(Tcp tcp) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(tcp.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // SO_REUSEADDR must be set before `bind`; it lets a port be bound again while old connections to
  // it are still in TIME_WAIT.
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
  // The pipe exists only to wake the accept loop in `stop`. Both descriptors must be ready before
  // the thread below starts, since it polls them at once.
  if (listen_fd_ < 0 || ::listen(listen_fd_, 64) != 0 || ::pipe(wake_) != 0) {
    // The exception leaves a constructor, so the destructor will not run and the socket has to be
    // closed here.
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

// Can be called more than once: later calls return at the flag. The order is to end the clients'
// reads, stop accepting, wait for the workers, and only then close the descriptors they were
// using.
void FakeUsbmuxd::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    // Shutdown ends a blocked read in the worker but keeps the descriptor number taken; the worker
    // closes it on its way out.
    for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  char c = 0;
  [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  // After this join no new worker can be added, so the list taken below is complete.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // The workers are moved out under the lock but joined without it, because each needs `mutex_`
    // to finish in `serve`; joining with the lock held would never end.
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
    // Tested before the listening socket, so a waiting client cannot delay a stop.
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (port_ != 0) {
      // Requests are small and answered at once: no waiting to gather a segment.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    std::lock_guard lock(mutex_);
    // `stop` may have run between the accept and this lock. Its pass over `client_fds_` is then
    // over and would miss this connection, leaving a worker that nothing wakes.
    if (stopped_) {
      ::close(fd);
      return;
    }
    // Counted here and not in the worker, so `wait_idle` sees the connection even before its
    // thread has run.
    ++open_;
    client_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeUsbmuxd::serve(int fd) {
  while (serve_mux_request(fd)) {
  }
  std::lock_guard lock(mutex_);
  // Removed from the list and closed under one lock. Otherwise `stop` could shut down a number
  // that the system has already given to another connection.
  std::erase(client_fds_, fd);
  ::close(fd);
  --open_;
}

// One multiplexer request; false when the connection is done (closed, or handed to a service).
bool FakeUsbmuxd::serve_mux_request(int fd) {
  // Four 32-bit fields taken as they come, in the machine's byte order: total length, version,
  // message type and the tag that a reply repeats.
  uint32_t header[4];
  Stream s(fd);
  if (!s.read_exact(reinterpret_cast<char*>(header), sizeof header)) return false;
  uint32_t length = header[0], tag = header[3];
  // The length includes the 16-byte header, so 100 means a body of 84. Anything below 16 would
  // wrap around in the subtraction, and the upper limit is checked before memory is taken for the
  // body.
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
      // Held over the answer, the list of present phones and the registration, so a phone added
      // meanwhile is announced exactly once: either in this loop or by `add`. These messages
      // answer no request and carry tag 0.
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
    // What the client sends here is thrown away; the loop only waits for the connection to end, by
    // the client or by `stop`.
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    std::lock_guard lock(mutex_);
    std::erase(listeners_, fd);
    // Takes back the decrement above, because `serve` will count this connection down once more.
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
    // The port arrives in network byte order inside an ordinary integer: on a little-endian
    // machine port 1000 (0x03E8) comes as 59395 (0xE803) and is swapped back here.
    auto port = ntohs(static_cast<uint16_t>(get_uint(request.get(), "PortNumber")));
    std::string serial, service;
    std::size_t location_slot = 0;
    {
      std::lock_guard lock(mutex_);
      Phone* phone = find_by_id(id);
      // `&& false` sends the error and still returns false, so a failed Connect ends the
      // connection, unlike other refused requests.
      if (!phone || !phone->state.usb) return send_result(fd, tag, 2) && false;  // BADDEV
      serial = phone->state.serial;
      if (port != kLockdownPort) {
        auto it = services_.find(port);
        // A port started for another phone is refused just like an unknown one.
        if (it == services_.end() || it->second.serial != serial) {
          return send_result(fd, tag, 3) && false;  // CONNREFUSED
        }
        service = it->second.name;
        // A port is good for one connection; a second Connect to it is refused until the service
        // is started again.
        services_.erase(it);
        if (service == "com.apple.dt.simulatelocation") {
          // The index of the entry added next: with two commands already recorded, this connection
          // gets slot 2.
          location_slot = phone->state.location_commands.size();
          phone->state.location_commands.emplace_back();
        }
      }
    }
    // The last multiplexer message on this socket. From here on its bytes belong to the phone's
    // service, so nothing else may be sent before the service runs.
    if (!send_result(fd, tag, 0)) return false;
    {
      std::lock_guard lock(mutex_);
      // Makes the connection reachable for `hang_up`. A phone can have several at once, all under
      // its serial.
      phone_fds_.emplace(serial, fd);
    }
    struct Unregister {
      FakeUsbmuxd& mux;
      int fd;
      // Runs on every way out, an exception included, and before `serve` closes the descriptor, so
      // `hang_up` cannot hit a number that has been reused.
      ~Unregister() {
        std::lock_guard lock(mux.mutex_);
        std::erase_if(mux.phone_fds_, [&](const auto& e) { return e.second == fd; });
      }
    } unregister{*this, fd};
    ServiceHandler extra;
    {
      std::lock_guard lock(mutex_);
      auto it = extra_services_.find(service);
      // Copied under the lock and called after it is released, since the handler runs as long as
      // the connection lasts and would block all other threads.
      if (it != extra_services_.end()) extra = it->second.serve;
    }
    if (extra) {
      extra(serial, fd);
      return false;
    }
    LockdownPeer peer(*this, serial, fd);
    // `service` stays empty only for the lockdown port; any other port had to be found among the
    // started services.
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
  // A service of the same name is replaced. Connections already being served go on with their copy
  // of the old handler.
  extra_services_[std::move(name)] = {ssl, std::move(offered), std::move(serve)};
}

void FakeUsbmuxd::hang_up(const std::string& serial) {
  std::lock_guard lock(mutex_);
  auto [first, last] = phone_fds_.equal_range(serial);
  // Only shuts down; each worker sees its stream end, then unregisters and closes its own
  // descriptor.
  for (auto it = first; it != last; ++it) ::shutdown(it->second, SHUT_RDWR);
}

void FakeUsbmuxd::add(FakePhone phone) {
  std::lock_guard lock(mutex_);
  // Ids count up and are not given again, so a phone that is removed and added once more comes
  // back as a new device.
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
  // Called only for its exception: an unknown serial must stop here, because `detach` uses what it
  // finds without checking.
  find(serial);
  detach(serial);
}

// The caller holds `mutex_` and has made sure that the phone is present.
void FakeUsbmuxd::detach(const std::string& serial) {
  auto it = std::find_if(phones_.begin(), phones_.end(),
                         [&](const Phone& p) { return p.state.serial == serial; });
  Plist detached = own(plist_new_dict());
  plist_dict_set_item(detached.get(), "MessageType", plist_new_string("Detached"));
  plist_dict_set_item(detached.get(), "DeviceID", plist_new_uint(it->id));
  // The message is built first because it needs the id. `serial` may be a reference into the entry
  // erased here, as it is from `remove_all`, so it must not be used after this.
  phones_.erase(it);
  for (int fd : listeners_) send_mux(fd, 0, detached.get());
}

// A device's Attached message, as the multiplexer sends it on a listening connection and in
// ListDevices' DeviceList.
plist_t FakeUsbmuxd::attached_message(const Phone& p) {
  // The caller owns the returned message; `props` becomes part of it and needs no freeing of its
  // own.
  plist_t props = plist_new_dict();
  plist_dict_set_item(props, "DeviceID", plist_new_uint(p.id));
  plist_dict_set_item(props, "SerialNumber", plist_new_string(p.state.serial.c_str()));
  if (p.state.usb) {
    plist_dict_set_item(props, "ConnectionType", plist_new_string("USB"));
    plist_dict_set_item(props, "ConnectionSpeed", plist_new_uint(480000000));
    // Adding the id gives each phone a location of its own, as if each were plugged in at a
    // different place.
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

// Returns a copy, so the caller can look at it without the lock; changes to it do not reach the
// phone.
FakePhone FakeUsbmuxd::phone(const std::string& serial) {
  std::lock_guard lock(mutex_);
  return find(serial);
}

// The caller must hold `mutex_` and use the reference only while it does, since adding or removing
// phones can move the entries.
FakePhone& FakeUsbmuxd::find(const std::string& serial) {
  for (Phone& p : phones_) {
    if (p.state.serial == serial) return p.state;
  }
  throw std::out_of_range("no fake phone " + serial);
}

// Null if no phone has this id. The pointer, like the reference from `find`, is good only under
// the lock.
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

// Checks every 10 ms until no counted connection is open, and gives up with false after `seconds`.
// The count is tested before the time, so an idle multiplexer gives true even with a limit of 0.
// Listening connections do not hold it up.
bool FakeUsbmuxd::wait_idle(double seconds) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (open_ > 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace pexora::test
