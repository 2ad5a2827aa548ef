// The HTTP/1.1 frame: a loopback listener, one coroutine per connection on the io thread,
// and the limits that keep one client from starving the others. Beast stays inside
// server_http.cpp; the rest of the server sees only these plain request and reply types.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pexora::server {

struct Request {
  std::string method;                                        // upper case, as sent
  std::string target;                                        // path and query, as sent
  std::string path;                                          // without the query
  std::string query;                                         // after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string peer;  // "127.0.0.1:54321"

  // The first header of that (lower-case) name.
  std::optional<std::string_view> header(std::string_view lower_name) const;
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Limits {
  std::size_t max_header_bytes = 8 * 1024;  // request line and headers
  std::size_t max_body_bytes = 16 * 1024;   // bodies are small JSON objects
  // From the moment a connection waits for a request until its last byte has arrived:
  // covers idle keep-alive connections and clients that send slowly.
  std::chrono::milliseconds request_timeout{15000};
  std::chrono::milliseconds write_timeout{10000};
  // Beyond this many open connections one is closed to admit the new one: the oldest that has
  // not finished a request, else the longest-idle keep-alive one. The engine sizes it from its
  // open-file limit.
  std::size_t max_connections = 256;
  // The longest an access log line waits for others to be written with it, when no batch fills
  // first.
  std::chrono::milliseconds access_log_wait{10};
  // A burst: at least this many connections open at once (a flood, not a web app's clients).
  // It has ended once at most `calm_connections` have stayed open for `calm_wait`; the server
  // then tells its burst-end hook, which hands the memory the burst freed back to the system.
  std::size_t burst_connections = 256;
  std::size_t calm_connections = 32;
  std::chrono::milliseconds calm_wait{2000};
};

// The request stays alive, unchanged, until the handler's reply has been written, so a handler
// may hold on to it by reference.
using Handler = std::function<boost::asio::awaitable<Reply>(const Request&)>;

class HttpServer {
 public:
  // Binds and listens at once. Throws std::system_error with the system's error (address in
  // use, permission denied, address not available, ...) when it cannot.
  HttpServer(boost::asio::io_context& io, const std::string& address, std::uint16_t port,
             Limits limits, Handler handler, bool access_log = true);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  void start();  // begins accepting
  void stop();   // stops accepting and closes every connection
  std::size_t connection_count() const;
  // Called on the io thread, with the most connections that were open at once, each time a
  // burst has ended (see Limits).
  void on_burst_end(std::function<void(std::size_t peak)> hook);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// What the frame makes of the bytes a client sends, without a socket: the parser, limits,
// refusals and conversion of a connection. Neither request nor refusal: the bytes end before the
// request does (a client that then closes gets no reply).
struct ParsedRequest {
  std::optional<Request> request;  // a whole request (peer left empty)
  std::optional<Reply> refusal;    // the frame's own 400, 413 or 431; the connection then closes
  std::size_t consumed = 0;        // bytes read; a pipelined request may follow
};
ParsedRequest parse_request(std::string_view bytes, const Limits& limits);

// The bytes of a reply as the frame sends them: the status line, Content-Type, the reply's own
// headers in order, "Connection" where the version needs it to say what happens next,
// Content-Length, and the body unless `head_only` (a HEAD request: the length still tells the
// size a GET would get). Appended to `out`.
void serialize_reply(const Reply& reply, bool keep_alive, unsigned version, bool head_only,
                     std::string& out);

// Percent-decodes a URL component ('+' stays '+'); nothing when it is malformed.
std::optional<std::string> url_decode(std::string_view text);

}  // namespace pexora::server
