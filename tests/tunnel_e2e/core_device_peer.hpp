// The phone's end of the developer tunnel for tests: serves CoreDeviceProxy connections handed
// over by the fake multiplexer (TLS with the phone's certificate, the CDTunnel handshake) and
// then moves IPv6 packets between the tunnel stream and a TUN device, so that the Linux
// kernel's TCP/IPv6 in a test network namespace is what our stack talks to.
//
// Over TLS it holds the engine to what a real phone's CoreDeviceProxy takes, as the public iOS
// libraries describe it (pymobiledevice3 remote/tunnel_service.py and remote/userspace_tunnel.py,
// measured with iOS 26.5 over USB): each TLS record carries exactly one IPv6 packet, since
// packets run together make the tunnel collapse and die (the peer hangs up at once), and a
// packet towards the phone over 8192 bytes is lost (dropped without a word).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "devtunnel/link_stream.hpp"

namespace pexora::test {

// The largest packet a phone's CoreDeviceProxy passes towards the phone.
inline constexpr std::size_t kCoreDeviceMaxPacket = 8192;

struct CoreDevicePeerOptions {
  int tun_fd = -1;
  std::string client_address;  // given to the engine: its address inside the tunnel
  std::string server_address;  // the "phone": the TUN device's address in the namespace
  std::uint16_t rsd_port = 0;  // service discovery, listening in the namespace
  std::uint32_t mtu = 1500;
  bool tls = true;
};

class CoreDevicePeer {
 public:
  explicit CoreDevicePeer(CoreDevicePeerOptions options) : options_(std::move(options)) {}

  // Serves one connection until either end closes it. Only the newest connection moves
  // packets from the TUN device; an older one that is still open stops reading it.
  void serve(int fd);

  // Hangs up every tunnel connection, as when the phone's tunnel service goes away.
  void drop_all();

  int sessions() const { return sessions_.load(); }   // handshakes completed so far
  int open_sessions() const { return open_.load(); }  // connections being served now
  std::uint64_t packets_to_phone() const { return to_phone_.load(); }
  // TLS records that held anything but one whole IPv6 packet (each ended its connection).
  int refused_records() const { return refused_records_.load(); }
  // Packets over kCoreDeviceMaxPacket, dropped.
  std::uint64_t oversized_packets() const { return oversized_.load(); }

 private:
  CoreDevicePeerOptions options_;
  std::atomic<int> sessions_{0};
  std::atomic<int> open_{0};
  std::atomic<int> current_{0};
  std::atomic<std::uint64_t> to_phone_{0};
  std::atomic<int> refused_records_{0};
  std::atomic<std::uint64_t> oversized_{0};
  std::mutex mutex_;
  std::set<int> fds_;
};

// A CoreDeviceProxy connection inside this process: a socket pair whose far end `peer` serves
// on a thread of its own until either side closes it.
class PeerConnection {
 public:
  explicit PeerConnection(CoreDevicePeer& peer);
  ~PeerConnection();  // waits for the peer to finish serving
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // The engine's end, once (for open_tls_stream, which takes it over).
  int take_engine_fd();

 private:
  int engine_fd_ = -1;
  std::thread phone_;
};

// This computer's certificate and key from a pair record made for the tests (the one the fake
// multiplexer hands the engine), for a tunnel link opened in-process.
devtunnel::TlsCredentials test_host_credentials();

}  // namespace pexora::test
