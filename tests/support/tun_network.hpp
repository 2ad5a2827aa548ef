// A private network for tests that need a real TCP peer: a network namespace of its own with a
// TUN device in it, whose kernel side has the peer address and whose packets (raw IPv6, one per
// read or write on tun_fd()) belong to the test. Needs root; check available() first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace pexora::testing {

class TunNetwork {
 public:
  // Root, /dev/net/tun usable and a new network namespace allowed.
  static bool available();

  // Creates the namespace and the TUN device with `mtu`; the calling thread ends where it
  // started. Throws std::runtime_error naming the step that failed.
  explicit TunNetwork(std::uint32_t mtu = 1500);
  ~TunNetwork();
  TunNetwork(const TunNetwork&) = delete;
  TunNetwork& operator=(const TunNetwork&) = delete;

  // The TUN device's packets: a read yields one whole IPv6 packet from the kernel, a write hands
  // the kernel one (blocking descriptor; owned here).
  int tun_fd() const { return tun_fd_; }
  std::uint32_t mtu() const { return mtu_; }
  // The kernel's address on the TUN device's /64, and the one for the test's own stack.
  std::string peer_address() const { return "fd6e:9c2a:1b3d::1"; }
  std::string client_address() const { return "fd6e:9c2a:1b3d::2"; }
  std::string device_name() const { return "ptun0"; }

  // Runs `inside` on the calling thread inside the namespace, then moves the thread back.
  void run_inside(const std::function<void()>& inside) const;
  // A socket of the namespace (close-on-exec; the caller owns it). Throws on failure.
  int socket(int domain, int type) const;
  // A TCP socket listening on [::]:port in the namespace (the caller owns it).
  int listen_tcp(std::uint16_t port, int receive_buffer = 0) const;

 private:
  int namespace_fd_ = -1;
  int tun_fd_ = -1;
  std::uint32_t mtu_;
};

}  // namespace pexora::testing
