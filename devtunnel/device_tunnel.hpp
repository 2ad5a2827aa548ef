// The developer tunnel to one phone (iOS 17.4 and later): over the CoreDeviceProxy stream, the
// CDTunnel handshake, then IPv6 packets both ways between the stream and our own TCP/IP stack,
// and over that stack the phone's service-discovery connection, which stays open for as long
// as the tunnel is used. Everything runs on the tunnel's executor; the liveness queries may be
// called from any thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include "devtunnel/byte_stream.hpp"
#include "devtunnel/cdtunnel.hpp"

namespace pexora::devtunnel {

class UserStack;
class RsdConnection;

// The MTU we ask for; the phone answers with the one to use.
inline constexpr std::uint32_t kTunnelRequestedMtu = 16000;

class DeviceTunnel : public std::enable_shared_from_this<DeviceTunnel> {
 public:
  // Runs the handshake on `link` (the service stream, TLS already set up), starts moving
  // packets and connects service discovery, all within `timeout`. Throws on any failure,
  // with `link` closed.
  static boost::asio::awaitable<std::shared_ptr<DeviceTunnel>> open(
      std::unique_ptr<ByteStream> link, std::chrono::milliseconds timeout);

  DeviceTunnel(boost::asio::any_io_executor executor, std::unique_ptr<ByteStream> link);
  ~DeviceTunnel();

  const CdTunnelParameters& parameters() const { return parameters_; }
  const RsdConnection& discovery() const { return *discovery_; }

  // A TCP connection to a port of the phone, inside the tunnel.
  boost::asio::awaitable<std::unique_ptr<ByteStream>> connect(std::uint16_t port,
                                                              std::chrono::milliseconds timeout);

  // The stream still carries packets (thread-safe).
  bool link_up() const { return link_up_.load(); }
  // The stream carries packets and the service-discovery connection is open (thread-safe).
  bool has_discovery() const;

  // Closes service discovery, the TCP/IP stack and the stream, in that order. Idempotent.
  void close();
  // Ends the tunnel's connections first (discovery, and whatever else is still closing) and
  // waits up to `linger` for the phone to acknowledge their ends, then closes the tunnel and
  // waits for its stream to close.
  boost::asio::awaitable<void> close_gracefully(std::chrono::milliseconds linger);
  // Completes once the stream is closed: after close(), when the last queued packets (the
  // connections' final segments) have been written, or at `timeout`.
  boost::asio::awaitable<void> wait_closed(std::chrono::milliseconds timeout);

 private:
  boost::asio::awaitable<void> handshake(std::chrono::milliseconds timeout);
  boost::asio::awaitable<void> read_packets();
  boost::asio::awaitable<void> write_packets();
  // The reader and writer hold the tunnel for as long as they run.
  static boost::asio::awaitable<void> run_reader(std::shared_ptr<DeviceTunnel> self);
  static boost::asio::awaitable<void> run_writer(std::shared_ptr<DeviceTunnel> self);
  void send_packet(Bytes packet);
  void link_down();

  boost::asio::any_io_executor executor_;
  std::unique_ptr<ByteStream> link_;
  CdTunnelParameters parameters_;
  Bytes leftover_;  // stream bytes that followed the handshake response
  std::shared_ptr<UserStack> stack_;
  std::shared_ptr<RsdConnection> discovery_;
  std::deque<Bytes> outgoing_;
  std::size_t outgoing_bytes_ = 0;
  boost::asio::steady_timer wake_writer_;
  boost::asio::steady_timer link_closed_;  // cancelled when the stream goes down
  std::atomic<bool> link_up_{false};
  bool closed_ = false;
};

}  // namespace pexora::devtunnel
