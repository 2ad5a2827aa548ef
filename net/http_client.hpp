// The one HTTP/1.x client of both programs, on Beast: plain http or https (OpenSSL, verified
// against the system's certificates with a host-name check), one request per connection, a time
// limit for the whole exchange and optionally for each wait on the network, and caps on the
// reply's header and body. The engine's status probe, its disk-image downloads and its post to
// Apple's signing service, and the shell's calls to the engine all go through it; each caller
// words its own messages from the failure's kind.
//
// Beast stays inside http_client.cpp: this header needs only Asio's awaitable.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pexora::net {

// Why an exchange failed.
enum class Failure {
  invalid_request,  // nothing sent: a header value holds a control character
  unreachable,      // no connection: name resolution, connect or TLS handshake failed or ran late
  untrusted,        // the server's certificate failed verification; the text says why
  timeout,          // connected, but the reply was not complete in time
  transport,        // the connection broke while sending or reading (a TLS stream cut unclosed)
  no_answer,        // the server closed the connection without sending anything
  cut_short,        // the reply ended before its header or its declared body was complete
  malformed,        // the reply is not HTTP/1.x
  too_large,        // the reply's header or body is above its cap
};

class HttpError : public std::runtime_error {
 public:
  HttpError(Failure failure, const std::string& text)
      : std::runtime_error(text), failure_(failure) {}
  Failure failure() const noexcept { return failure_; }

 private:
  Failure failure_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  bool tls = false;
  std::string host;  // a name or an address to connect to
  std::string port = "80";
  std::string method = "GET";
  std::string target = "/";
  int version = 11;  // 10 for HTTP/1.0
  Headers headers;   // sent exactly as given, in this order (Host included); nothing is added
  std::string body;
};

// Large enough for every server we talk to, small enough that a hostile one cannot make us hold
// much.
inline constexpr std::size_t kDefaultMaxHeaderBytes = 64 * 1024;

struct Limits {
  // For the whole exchange, from resolving the name to the end of the body; none: only `idle`.
  std::optional<std::chrono::milliseconds> total;
  // For each wait on the network (resolve, connect, handshake, each send and each read).
  std::optional<std::chrono::milliseconds> idle;
  std::size_t max_header_bytes = kDefaultMaxHeaderBytes;
  std::uint64_t max_body_bytes = 1024 * 1024;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;  // empty when a BodySink took it

  // The first header of that name (any case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// Takes the body piece by piece instead of Response::body, with the reply's status.
using BodySink = std::function<void(int status, std::string_view piece)>;

// An "http://" or "https://" address split into its parts: the host (IPv6 in brackets kept as
// given), the port (80 or 443 unless given) and the target ("/" when the address has no path).
struct Url {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target = "/";
};
// Nothing for another scheme or an empty host.
std::optional<Url> parse_url(std::string_view url);

// A header value may hold any byte but the control characters other than tab.
bool valid_header_value(std::string_view value);

// Sends the request and reads the whole reply; throws HttpError. The awaitable form runs on a
// strand of the caller's executor, so a multi-threaded pool may await it; the synchronous form
// runs on an event loop of its own in the calling thread.
boost::asio::awaitable<Response> fetch(Request request, Limits limits, BodySink sink = {});
Response fetch_sync(Request request, Limits limits, BodySink sink = {});

// The reply parser of fetch() on its own, for the fuzz target and the tests: `bytes` as a whole
// reply followed by the end of the stream. Throws HttpError (malformed, cut_short, no_answer,
// too_large).
Response parse_reply(std::string_view bytes, const Limits& limits);

}  // namespace pexora::net
