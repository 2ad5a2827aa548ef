#include "tunnel_e2e/core_device_peer.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "companion/device/real/tunnel/cdtunnel.hpp"
#include "companion/device/real/tunnel/ipv6.hpp"
#include "real/pair_identity.hpp"

namespace pexora::test {

namespace tunnel = pexora::device::real::tunnel;

namespace {

// The service stream, with or without TLS.
class Link {
 public:
  Link(int fd, bool tls) : fd_(fd) {
    if (!tls) return;
    ssl_ = SSL_new(phone_tls_context());
    SSL_set_fd(ssl_, fd);
    if (SSL_accept(ssl_) != 1) ok_ = false;
  }
  ~Link() {
    if (ssl_) SSL_free(ssl_);
  }
  bool ok() const { return ok_; }
  bool buffered() const { return ssl_ && SSL_pending(ssl_) > 0; }

  long read(std::uint8_t* out, std::size_t n) {
    if (ssl_) return SSL_read(ssl_, out, static_cast<int>(n));
    return ::read(fd_, out, n);
  }
  bool write_all(const std::uint8_t* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      long w = ssl_ ? SSL_write(ssl_, data + done, static_cast<int>(n - done))
                    : ::write(fd_, data + done, n - done);
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool ok_ = true;
};

}  // namespace

void CoreDevicePeer::serve(int fd) {
  ++open_;
  {
    std::lock_guard lock(mutex_);
    fds_.insert(fd);
  }
  struct Done {
    CoreDevicePeer& peer;
    int fd;
    ~Done() {
      std::lock_guard lock(peer.mutex_);
      peer.fds_.erase(fd);
      --peer.open_;
    }
  } done{*this, fd};
  Link link(fd, options_.tls);
  if (!link.ok()) return;

  // The handshake request, then our answer.
  tunnel::Bytes received;
  std::uint8_t buffer[65536];
  std::optional<std::size_t> frame;
  while (!(frame = tunnel::cdtunnel_frame_size(received)) || received.size() < *frame) {
    long n = link.read(buffer, sizeof buffer);
    if (n <= 0) return;
    received.insert(received.end(), buffer, buffer + n);
  }
  tunnel::decode_cdtunnel_request(tunnel::ByteView(received).first(*frame));
  received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(*frame));
  tunnel::CdTunnelParameters parameters;
  parameters.client_address = options_.client_address;
  parameters.client_netmask = "ffff:ffff:ffff:ffff::";
  parameters.client_mtu = options_.mtu;
  parameters.server_address = options_.server_address;
  parameters.server_rsd_port = options_.rsd_port;
  tunnel::Bytes response = tunnel::encode_cdtunnel_response(parameters);
  if (!link.write_all(response.data(), response.size())) return;
  int me = ++sessions_;
  current_ = me;

  tunnel::Ipv6StreamSplitter splitter;
  auto to_tun = [this](tunnel::ByteView packet) {
    if (::write(options_.tun_fd, packet.data(), packet.size()) > 0) ++to_phone_;
  };
  // The engine may close the stream right after its last packets: once writing fails, what it
  // sent is still read to the end, so that its last segments reach the kernel.
  bool writable = true;
  try {
    splitter.feed(received, to_tun);
    for (;;) {
      bool mine = writable && current_ == me;
      pollfd fds[2] = {{fd, POLLIN, 0},
                       {options_.tun_fd, static_cast<short>(mine ? POLLIN : 0), 0}};
      if (!link.buffered() && ::poll(fds, 2, 100) < 0) return;
      if (link.buffered() || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        long n = link.read(buffer, sizeof buffer);
        if (n <= 0) return;
        splitter.feed(tunnel::ByteView(buffer, static_cast<std::size_t>(n)), to_tun);
        continue;  // drain the stream before taking packets from the kernel
      }
      if (mine && (fds[1].revents & POLLIN)) {
        long n = ::read(options_.tun_fd, buffer, sizeof buffer);
        if (n > 0 && !link.write_all(buffer, static_cast<std::size_t>(n))) writable = false;
      }
    }
  } catch (const std::exception&) {
    // A stream that stops carrying IPv6 packets ends the session.
  }
}

void CoreDevicePeer::drop_all() {
  std::lock_guard lock(mutex_);
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace pexora::test
