// A connection to the phone's developer-tools service (DTX over a byte stream of the developer
// tunnel) and the location-simulation channel on it. A simulated location lasts only while the
// connection stays open, so the engine holds it; other threads check its liveness.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "devtunnel/byte_stream.hpp"
#include "devtunnel/dtx.hpp"

namespace pexora::devtunnel {

// Calls waiting for their reply at one time; a further call is refused at once.
inline constexpr std::size_t kDtxMaxPendingCalls = 32;
// The largest message the phone may send us split into fragments (replies here are small).
inline constexpr std::size_t kDtxConnectionMaxMessage = 1024 * 1024;
// Bytes queued for the phone; a phone that stops reading past this loses the connection.
inline constexpr std::size_t kDtxMaxQueuedBytes = 4 * 1024 * 1024;

// A developer-tools connection, used on one executor (the tunnel's thread): every member but
// closed() and reader_running() is called there. It opens by publishing our capabilities
// (capabilities_message), then the calls follow. A reader coroutine runs for as long as the
// connection lives: it reassembles fragments, acknowledges messages the phone sends with
// expects-reply (the phone's own _notifyOfPublishedCapabilities: among them) and routes replies
// to waiting calls. A writer coroutine sends queued messages one at a time. Dropping the last
// reference closes the connection (from any thread).
class DtxConnection {
 public:
  // Starts the reader and writer on `executor`, which the stream also runs on.
  static std::shared_ptr<DtxConnection> start(boost::asio::any_io_executor executor,
                                              std::unique_ptr<ByteStream> stream);
  ~DtxConnection();
  DtxConnection(const DtxConnection&) = delete;
  DtxConnection& operator=(const DtxConnection&) = delete;

  // Sends `message` (identifier assigned here, increasing; conversation 0; expects_reply set)
  // and waits for the reply with the same identifier and conversation index 1. Throws
  // std::runtime_error for an error reply (with the phone's text when it sends one),
  // boost::system::system_error when the connection ends first (connection_aborted) or no reply
  // comes within `timeout` (timed_out), and std::length_error when too many calls wait already.
  boost::asio::awaitable<DtxMessage> call(DtxMessage message, std::chrono::milliseconds timeout);

  // Opens a channel by identifier (channel code chosen here, from 1 up) and returns its code.
  boost::asio::awaitable<std::int32_t> request_channel(std::string_view identifier,
                                                       std::chrono::milliseconds timeout);

  bool closed() const;          // thread-safe
  bool reader_running() const;  // thread-safe
  // Idempotent: pending calls fail, the stream closes and the reader ends.
  void close();

 private:
  class Impl;
  explicit DtxConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The location-simulation channel on a connection, used on the connection's executor. Set and
// stop wait for the phone's reply, so nothing is torn down before the phone has acted. The
// simulated location lasts while the connection is open; stop() ends it earlier. A copy
// addresses the same channel.
class LocationSimulationChannel {
 public:
  static boost::asio::awaitable<LocationSimulationChannel> open(
      std::shared_ptr<DtxConnection> connection, std::chrono::milliseconds timeout);

  boost::asio::awaitable<void> set(double latitude, double longitude,
                                   std::chrono::milliseconds timeout);
  boost::asio::awaitable<void> stop(std::chrono::milliseconds timeout);

 private:
  LocationSimulationChannel(std::shared_ptr<DtxConnection> connection, std::int32_t code)
      : connection_(std::move(connection)), code_(code) {}

  std::shared_ptr<DtxConnection> connection_;
  std::int32_t code_ = 0;
};

}  // namespace pexora::devtunnel
