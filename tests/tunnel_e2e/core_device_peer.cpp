#include "tunnel_e2e/core_device_peer.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <plist/plist.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "devtunnel/cdtunnel.hpp"
#include "devtunnel/ipv6.hpp"
#include "real/pair_identity.hpp"

namespace pexora::test {

namespace tunnel = pexora::devtunnel;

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
    if (packet.size() > kCoreDeviceMaxPacket) {
      ++oversized_;
      return;
    }
    if (::write(options_.tun_fd, packet.data(), packet.size()) > 0) ++to_phone_;
  };
  // Over TLS each read returns one record, which must be one whole packet.
  auto from_engine = [&](tunnel::ByteView record) {
    if (options_.tls) {
      auto packet = tunnel::parse_ipv6(record);
      if (!packet || tunnel::kIpv6HeaderSize + packet->payload.size() != record.size()) {
        ++refused_records_;
        return false;
      }
    }
    splitter.feed(record, to_tun);
    return true;
  };
  // The engine may close the stream right after its last packets: once writing fails, what it
  // sent is still read to the end, so that its last segments reach the kernel.
  bool writable = true;
  try {
    if (!received.empty() && !from_engine(received)) return;
    for (;;) {
      bool mine = writable && current_ == me;
      pollfd fds[2] = {{fd, POLLIN, 0},
                       {options_.tun_fd, static_cast<short>(mine ? POLLIN : 0), 0}};
      if (!link.buffered() && ::poll(fds, 2, 100) < 0) return;
      if (link.buffered() || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        long n = link.read(buffer, sizeof buffer);
        if (n <= 0) return;
        if (!from_engine(tunnel::ByteView(buffer, static_cast<std::size_t>(n)))) return;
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

PeerConnection::PeerConnection(CoreDevicePeer& peer) {
  // The peer may still write when the engine has closed its end: that must fail, not kill.
  std::signal(SIGPIPE, SIG_IGN);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    throw std::runtime_error("no socket pair for the tunnel link");
  }
  engine_fd_ = pair[0];
  phone_ = std::thread([&peer, fd = pair[1]] {
    peer.serve(fd);
    ::close(fd);
  });
}

PeerConnection::~PeerConnection() {
  if (engine_fd_ >= 0) ::close(engine_fd_);
  phone_.join();
}

int PeerConnection::take_engine_fd() {
  int fd = engine_fd_;
  engine_fd_ = -1;
  return fd;
}

tunnel::TlsCredentials test_host_credentials() {
  const std::string xml = make_pair_record("6C1A2B3D-4E5F-4061-8273-94A5B6C7D8E9",
                                           "5E1F0A4C-1B7D-4C2E-9F3A-6D8B2C1E0F47");
  plist_t record = nullptr;
  plist_from_memory(xml.data(), static_cast<uint32_t>(xml.size()), &record);
  std::unique_ptr<void, decltype(&plist_free)> owned(record, plist_free);
  auto data = [&](const char* key) {
    char* raw = nullptr;
    uint64_t size = 0;
    plist_get_data_val(plist_dict_get_item(record, key), &raw, &size);
    std::string out(raw, size);
    std::free(raw);
    return out;
  };
  return {data("HostCertificate"), data("HostPrivateKey")};
}

}  // namespace pexora::test
