// The tunnel's own TCP/IP: a user-space IPv6 host whose TCP client connections run over the
// packets of the developer tunnel, so that no TUN device and no root are needed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "devtunnel/byte_io.hpp"
#include "devtunnel/byte_stream.hpp"
#include "devtunnel/ipv6.hpp"

namespace pexora::devtunnel {

struct UserStackCore;

// The largest TCP segment we send, whatever MSS the phone announces: 1340 bytes of data, so no
// packet to the phone exceeds 1400 bytes. The phone's USB CoreDeviceProxy is measured to drop
// packets towards the phone over 8192 bytes, and to pass larger ones in isolation but lose them
// under sustained load; 1340 is the size known to pass on every phone and link (the fixed cap
// pymobiledevice3 used, and where its path-MTU search still starts). What we carry is small
// (service discovery, developer-tools calls), so the cap costs nothing. The MSS we announce
// still follows the MTU: the phone may send us segments as large as the tunnel takes.
inline constexpr std::uint16_t kTcpMaxSendSegment = 1340;

// A user-space IPv6 host with TCP client connections, used on one executor (the tunnel's
// thread). The link is taken to be reliable and ordered (a TLS stream); a peer's retransmits
// and keepalives are answered, and our own segments are resent only on a slow safety timer.
class UserStack {
 public:
  // `send_packet` hands one whole IPv6 packet to the link; it queues and never blocks.
  UserStack(boost::asio::any_io_executor executor, Ipv6Address local, std::uint32_t mtu,
            std::function<void(Bytes packet)> send_packet);
  ~UserStack();
  UserStack(const UserStack&) = delete;
  UserStack& operator=(const UserStack&) = delete;

  // One IPv6 packet from the link. Packets not for us, not TCP, malformed or with a bad
  // checksum are dropped (counted).
  void deliver(ByteView packet);

  // A TCP connection to remote:port. Throws boost::system::system_error: connection_refused,
  // timed_out, or operation_aborted after shutdown(). The stream's reads fail with
  // connection_reset when the peer resets it and connection_aborted when the stack shuts down.
  boost::asio::awaitable<std::unique_ptr<ByteStream>> connect(Ipv6Address remote,
                                                              std::uint16_t port,
                                                              std::chrono::milliseconds timeout);

  // The link is gone: every connection fails at once (pending reads/writes throw), nothing
  // more is sent. Idempotent.
  void shutdown();

  // Packets from the link that were dropped (not ours, not TCP, malformed, bad checksum).
  std::uint64_t dropped_packets() const;
  // Connections still known to the stack (open, or closing after their stream was closed).
  std::size_t connection_count() const;
  // Returns once no connection is known to the stack any more, the stack is shut down, or at
  // `deadline`. One waiter at a time (the tunnel closing).
  boost::asio::awaitable<void> wait_idle(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<UserStackCore> core_;
};

}  // namespace pexora::devtunnel
