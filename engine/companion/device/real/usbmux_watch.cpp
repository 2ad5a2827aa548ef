#include "companion/device/real/usbmux_watch.hpp"

#include <usbmuxd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "companion/device/real/handles.hpp"
#include "companion/device/real/stream_socket.hpp"
#include "companion/device/real/usbmux_listen.hpp"
#include "companion/usbmux_address.hpp"

namespace pexora::device::real {

namespace {

namespace sock = stream_socket;

bool read_exactly(sock::Native fd, char* out, std::size_t size) {
  while (size > 0) {
    const long n = sock::receive_some(fd, out, size);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(sock::Native fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const long n = sock::send_some(fd, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The next message on the listening connection; nothing when the connection ended or the
// message is not one the protocol allows.
std::optional<ListenMessage> next_message(sock::Native fd) {
  char header[kUsbmuxHeaderSize];
  if (!read_exactly(fd, header, sizeof header)) return std::nullopt;
  const auto h = read_usbmux_header(std::string_view(header, sizeof header));
  if (!h || h->message != kUsbmuxPlistMessage) return std::nullopt;
  std::string payload(h->length, '\0');
  if (!read_exactly(fd, payload.data(), payload.size())) return std::nullopt;
  return parse_listen_message(payload);
}

// The listing as libusbmuxd reads it, with each device's number, into `out`; returns the
// library's count (negative when it fails).
int read_listing(std::vector<std::pair<std::uint32_t, DeviceEntry>>& out) {
  usbmuxd_device_info_t* raw = nullptr;
  const int count = usbmuxd_get_device_list(&raw);
  DeviceListPtr list(raw);
  for (int i = 0; list && i < count; ++i) {
    const usbmuxd_device_info_t& d = list.get()[i];
    out.push_back({d.handle,
                   {std::string(d.udid, strnlen(d.udid, sizeof d.udid)),
                    d.conn_type == CONNECTION_TYPE_USB}});
  }
  return count;
}

// The same, nothing when it fails.
std::optional<std::vector<std::pair<std::uint32_t, DeviceEntry>>> read_listing() {
  std::vector<std::pair<std::uint32_t, DeviceEntry>> out;
  if (read_listing(out) < 0) return std::nullopt;
  return out;
}

// libusbmuxd answers -1 for any failure to connect, which reads as "Operation not permitted"
// through errno: ask the system ourselves what stands in the way.
[[noreturn]] void throw_listing_failure(int count) {
  const usbmux::Address where = usbmux::address();
  if (auto reason = usbmux::unreachable_reason(where, 0.75)) throw MultiplexerUnreachable(*reason);
  // It answers now: the failure came after connecting.
  throw ServiceError(
      Condition::os_io,
      "The USB multiplexer (usbmuxd) could not be reached: " +
          (count == -1 ? "it did not answer the device list request at " + where.text()
                       : std::string(std::strerror(-count))));
}

class UsbmuxWatch : public DeviceWatch {
 public:
  UsbmuxWatch(std::function<void(ListingEvent)> announce, std::chrono::milliseconds retry)
      : announce_(std::move(announce)), retry_(retry), thread_([this] { run(); }) {}

  // Settled when nothing the multiplexer sent is left unread and no message is between its
  // reading and its announcement. (The order matters: bytes are taken from the socket only after
  // `reading_` is set, and it is cleared only after the announcement.)
  bool settled() const override {
    std::lock_guard lock(mutex_);
    if (fd_ != sock::kNone) {
      std::size_t unread = 0;
      if (!sock::unread(fd_, unread) || unread > 0) return false;
    }
    return !reading_;
  }

  ~UsbmuxWatch() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (fd_ != sock::kNone) sock::shutdown(fd_);
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void run() {
    while (!stopping()) {
      watch_once();
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, retry_, [this] { return stopping_; });
    }
  }

  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  // One listening connection, from its opening to its end.
  void watch_once() {
    const sock::Native fd = sock::connect_to(usbmux::address());
    if (fd == sock::kNone) return;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        sock::close(fd);
        return;
      }
      fd_ = fd;
    }
    listen_on(fd);
    std::lock_guard lock(mutex_);
    sock::close(fd_);
    fd_ = sock::kNone;
  }

  void listen_on(sock::Native fd) {
    constexpr std::uint32_t tag = 1;
    if (!write_all(fd, listen_request(tag))) return;
    const auto accepted = next_message(fd);
    if (!accepted || accepted->type != ListenMessage::Type::result || accepted->number != 0) {
      return;
    }
    // Listening from here on: a device that comes or goes after the listing is read is announced
    // on this connection, and the devices present are announced on it again (and ignored).
    auto listing = read_listing();
    if (!listing) return;
    auto devices = std::move(*listing);
    ListingEvent listed{ListingEvent::Kind::listed, {}};
    for (const auto& [id, entry] : devices) listed.devices.push_back(entry);
    announce_(std::move(listed));
    for (;;) {
      if (!readable(fd)) break;
      reading_ = true;
      auto m = next_message(fd);
      if (!m) break;
      const auto known = std::find_if(devices.begin(), devices.end(),
                                      [&](const auto& d) { return d.first == m->device_id; });
      if (m->type == ListenMessage::Type::attached && known == devices.end()) {
        devices.emplace_back(m->device_id, m->entry);
        announce_({ListingEvent::Kind::attached, {m->entry}});
      } else if (m->type == ListenMessage::Type::detached && known != devices.end()) {
        DeviceEntry gone = known->second;
        devices.erase(known);
        announce_({ListingEvent::Kind::detached, {std::move(gone)}});
      }
      reading_ = false;
    }
    announce_({ListingEvent::Kind::lost, {}});
    reading_ = false;
  }

  // Waits until the connection has something to read (or has ended).
  static bool readable(sock::Native fd) { return sock::wait_readable(fd); }

  std::function<void(ListingEvent)> announce_;
  std::chrono::milliseconds retry_;
  std::atomic<bool> reading_ = false;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  sock::Native fd_ = sock::kNone;
  std::thread thread_;  // last: it starts once everything above is ready
};

}  // namespace

std::unique_ptr<DeviceWatch> watch_usbmux(std::function<void(ListingEvent)> announce,
                                          std::chrono::milliseconds retry) {
  return std::make_unique<UsbmuxWatch>(std::move(announce), retry);
}

std::vector<DeviceEntry> list_usbmux_devices() {
  std::vector<std::pair<std::uint32_t, DeviceEntry>> numbered;
  const int count = read_listing(numbered);
  if (count < 0) throw_listing_failure(count);
  std::vector<DeviceEntry> out;
  out.reserve(numbered.size());
  for (auto& [number, entry] : numbered) out.push_back(std::move(entry));
  return out;
}

}  // namespace pexora::device::real
