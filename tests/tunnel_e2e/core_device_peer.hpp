// The phone's end of the developer tunnel for tests: serves CoreDeviceProxy connections handed
// over by the fake multiplexer (TLS with the phone's certificate, the CDTunnel handshake) and
// then moves IPv6 packets between the tunnel stream and a TUN device, so that the Linux
// kernel's TCP/IPv6 in a test network namespace is what our stack talks to.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace pexora::test {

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

 private:
  CoreDevicePeerOptions options_;
  std::atomic<int> sessions_{0};
  std::atomic<int> open_{0};
  std::atomic<int> current_{0};
  std::atomic<std::uint64_t> to_phone_{0};
  std::mutex mutex_;
  std::set<int> fds_;
};

}  // namespace pexora::test
