// The service-discovery connection of a developer tunnel: HTTP/2 (cleartext, prior knowledge)
// carrying XPC messages. The phone answers our handshake with its peer-info dictionary, which
// lists its services and their ports; the connection then stays open for as long as the tunnel
// is used, and its end is part of the tunnel's liveness.
//
// Handshake, in the order the newest public clients use (newer phones check that the second
// stream is open before the 0x201 message arrives):
//   preface, SETTINGS {MAX_CONCURRENT_STREAMS 100, INITIAL_WINDOW_SIZE 1 MiB},
//   WINDOW_UPDATE(0) +983041, HEADERS(1), DATA(1) flags 0x1 with an empty dictionary,
//   HEADERS(3), DATA(1) flags 0x201 without body, DATA(3) flags 0x400001 without body;
// then, once the phone's SETTINGS are in (acknowledged first), our own handshake on stream 1,
// message id 1, flags 0x101 (client_handshake), which announces a current peer rather than a
// legacy one. The phone answers on stream 1 or 3 with HEADERS and then DATA carrying its peer
// info; nghttp2 refuses DATA on a stream the phone has not answered yet.
//
// A phone keeps one discovery connection per tunnel: a newcomer replaces the old one, and since
// iOS 27.2 a newcomer whose handshake UUID differs makes it close every service listener it had
// advertised. We announce one UUID for the life of the process (host_uuid).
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

#include "devtunnel/byte_stream.hpp"
#include "devtunnel/xpc.hpp"

namespace pexora::devtunnel {

struct RsdService {
  std::uint16_t port = 0;
  std::string entitlement;
  bool uses_remote_xpc = false;
};

// The UUID this host announces in every discovery handshake: random, drawn once per process.
const XpcUuid& host_uuid();

// Our handshake dictionary: {MessageType "Handshake", MessagingProtocolVersion 7 (uint64), UUID,
// Properties {RemoteXPCVersionFlags 0x0100000000000006 (uint64), SensitivePropertiesVisible
// true}, Services {}}, in that order, as message 1 with flags kAlwaysSet | kDataPresent.
XpcMessage client_handshake(const XpcUuid& uuid);

// Limits on what the peer may send us, beyond the XPC limits (kXpcMaxBody).
inline constexpr std::size_t kRsdMaxHeaderBlock = 64 * 1024;  // HEADERS + CONTINUATIONs

// The service-discovery connection of a developer tunnel, used on one executor (the tunnel's
// thread).
class RsdConnection {
 public:
  // Runs the handshake on `stream`, reads the peer-info dictionary and keeps a reader running
  // that answers SETTINGS/PING and notices the end of the connection. Throws
  // boost::system::system_error for the stream (timed_out once `timeout` has passed), CodecError
  // for malformed XPC and std::runtime_error for a peer that does not answer as expected; the
  // stream is closed then.
  // `uuid` is the identity announced in the handshake.
  static boost::asio::awaitable<std::shared_ptr<RsdConnection>> open(
      std::unique_ptr<ByteStream> stream, std::chrono::milliseconds timeout,
      XpcUuid uuid = host_uuid());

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

}  // namespace pexora::devtunnel
