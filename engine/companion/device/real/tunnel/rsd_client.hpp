// The service-discovery connection of a developer tunnel: HTTP/2 (cleartext, prior knowledge)
// carrying XPC messages. The phone answers our handshake with its peer-info dictionary, which
// lists its services and their ports; the connection then stays open for as long as the tunnel
// is used, and its end is part of the tunnel's liveness.
//
// Handshake, in the order the newest public clients use (newer phones check that the second
// stream is open before the 0x201 message arrives):
//   preface, SETTINGS {MAX_CONCURRENT_STREAMS 100, INITIAL_WINDOW_SIZE 1 MiB},
//   WINDOW_UPDATE(0) +983041, HEADERS(1), DATA(1) flags 0x1 with an empty dictionary,
//   HEADERS(3), DATA(1) flags 0x201 without body, DATA(3) flags 0x400001 without body.
// We send no handshake dictionary of our own (one public client does without; others send
// {MessageType: "Handshake", ...} after these frames). The phone answers on stream 1 or 3 with
// HEADERS and then DATA; nghttp2 refuses DATA on a stream the phone has not answered yet.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "companion/device/real/tunnel/byte_stream.hpp"
#include "companion/device/real/tunnel/xpc.hpp"

namespace pexora::device::real::tunnel {

struct RsdService {
  std::uint16_t port = 0;
  std::string entitlement;
  bool uses_remote_xpc = false;
};

// Limits on what the peer may send us, beyond the XPC limits (xpc_max_body).
inline constexpr std::size_t rsd_max_header_block = 64 * 1024;  // HEADERS + CONTINUATIONs

// The service-discovery connection of a developer tunnel, used on one executor (the tunnel's
// thread).
class RsdConnection {
 public:
  // Runs the handshake on `stream`, reads the peer-info dictionary and keeps a reader running
  // that answers SETTINGS/PING and notices the end of the connection. Throws
  // boost::system::system_error for the stream (timed_out once `timeout` has passed), CodecError
  // for malformed XPC and std::runtime_error for a peer that does not answer as expected; the
  // stream is closed then.
  static boost::asio::awaitable<std::shared_ptr<RsdConnection>> open(
      std::unique_ptr<ByteStream> stream, std::chrono::milliseconds timeout);

  // Closes the connection (on the executor).
  ~RsdConnection();
  RsdConnection(const RsdConnection&) = delete;
  RsdConnection& operator=(const RsdConnection&) = delete;

  // The port of a service, also found under "<name>.shim.remote"; nullopt when not offered.
  std::optional<RsdService> service(std::string_view name) const;
  // The whole handshake dictionary ("Properties" holds OSVersion, ProductType, ...).
  const XpcValue& peer_info() const;
  // Thread-safe: the stream is open and the reader runs.
  bool connected() const;
  // On the executor; idempotent; the reader ends.
  void close();

  struct Session;  // the HTTP/2 session, shared with the reader

 private:
  RsdConnection(std::shared_ptr<Session> session, XpcValue peer_info);

  std::shared_ptr<Session> session_;
  XpcValue peer_info_;
  std::map<std::string, RsdService, std::less<>> services_;
};

}  // namespace pexora::device::real::tunnel
