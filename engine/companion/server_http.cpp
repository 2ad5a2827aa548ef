#include "companion/server_http.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstdio>
#include <list>
#include <sstream>
#include <system_error>

#include "base/log.hpp"
#include "base/text_util.hpp"

namespace pexora::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;

std::optional<std::string_view> Request::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string> url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

namespace {

struct Connection {
  explicit Connection(Tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool handling = false;  // inside a handler: never evicted
  // The server's list that holds this connection; none once it is closed or forgotten.
  std::list<std::shared_ptr<Connection>>* held_in = nullptr;
  std::list<std::shared_ptr<Connection>>::iterator self;
  std::string out;  // the reply being sent

  void close() {
    beast::error_code ec;
    stream.socket().shutdown(Tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }
};

const char* reason_line(int status) {
  return http::obsolete_reason(static_cast<http::status>(status)).data();
}

// One line per request on standard output, gathered on the io thread and written in batches:
// under load a write per request would cost as much as the rest of the request. A request
// answered while no other is under way has its line written at once, before its reply; under
// load a batch goes out when it fills, a short moment after its first line (so no line waits
// long), and when the server stops or goes away. The lines and their order are those of the
// requests.
class AccessLog {
 public:
  static constexpr std::size_t kBatchBytes = 16 * 1024;

  AccessLog(asio::io_context& io, std::chrono::milliseconds wait) : timer_(io), wait_(wait) {}
  ~AccessLog() { flush(); }
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // `alone`: no other request is under way.
  void add(const Request& req, int status, bool alone) {
    // Never the headers: the Authorization header stays out of every log.
    std::string& out = batch_->lines;
    out += "INFO:     ";
    out += req.peer;
    out += " - \"";
    out += req.method;
    out += ' ';
    out += req.target;
    out += " HTTP/1.1\" ";
    out += std::to_string(status);
    out += ' ';
    out += reason_line(status);
    out += '\n';
    if (alone || closed_ || out.size() >= kBatchBytes) {
      flush();
    } else if (!batch_->armed) {
      batch_->armed = true;
      timer_.expires_after(wait_);
      // The batch, not the log: the wait may end after the log is gone. A cancelled wait was
      // cancelled by a flush, which wrote the batch already.
      timer_.async_wait([batch = batch_](const boost::system::error_code& ec) {
        if (!ec && batch->armed) batch->write();
      });
    }
  }

  void flush() {
    if (batch_->armed) timer_.cancel();
    batch_->write();
  }

  // From now on each line goes out at once: the server stops, the last requests are few.
  void close() {
    closed_ = true;
    flush();
  }

 private:
  struct Batch {
    std::string lines;
    bool armed = false;  // a wait is under way that writes the batch when it ends
    void write() {
      armed = false;
      if (lines.empty()) return;
      std::fwrite(lines.data(), 1, lines.size(), stdout);
      std::fflush(stdout);
      lines.clear();
    }
  };
  std::shared_ptr<Batch> batch_ = std::make_shared<Batch>();
  asio::steady_timer timer_;
  std::chrono::milliseconds wait_;
  bool closed_ = false;
};

// The method of a request the frame refuses, as far as it matters for the reply: "HEAD" (the
// reply is the head alone) or "-". The parser has it once it has taken the request line;
// before that, the bytes received still start with it.
std::string refused_method(const http::request_parser<http::string_body>& parser,
                           const beast::flat_buffer& received) {
  if (parser.get().method() == http::verb::head) return "HEAD";
  const auto data = received.cdata();
  const std::string_view start(static_cast<const char*>(data.data()), data.size());
  return start.starts_with("HEAD ") ? "HEAD" : "-";
}

Reply error_reply(int status, std::string_view detail) {
  Reply r;
  r.status = status;
  r.body = std::string(R"({"detail":")") + std::string(detail) + "\"}";
  return r;
}

using RequestParser = http::request_parser<http::string_body>;

void apply_limits(RequestParser& parser, const Limits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
  parser.body_limit(limits.max_body_bytes);
}

// The frame's own reply to a request it cannot read; none when the client just went away.
std::optional<Reply> refusal_for(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return error_reply(431, "Request Header Fields Too Large");
  if (ec == http::error::body_limit) return error_reply(413, "Request Entity Too Large");
  if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return error_reply(400, "Bad Request");
  }
  return std::nullopt;
}

// The request as the handler sees it (the body is moved out of `msg`).
Request to_request(http::request<http::string_body>& msg) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  req.headers.reserve(8);
  for (const auto& field : msg) {
    req.headers.emplace_back(text::lower(field.name_string()), std::string(field.value()));
  }
  req.body = std::move(msg.body());
  return req;
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::io_context& io, Limits l, Handler h, bool log)
      : io(io), acceptor(io), limits(l), handler(std::move(h)), calm(io) {
    if (log) access_log.emplace(io, limits.access_log_wait);
  }

  asio::io_context& io;
  Tcp::acceptor acceptor;
  Limits limits;
  Handler handler;
  std::optional<AccessLog> access_log;  // none when the server keeps no access log
  std::size_t in_flight = 0;            // requests read and not yet answered
  bool stopped = false;
  // Two lists, most recently active first. Eviction takes the oldest connection that has not
  // finished a request yet (what an idle or slowloris flood opens), and only when there is none
  // the longest-idle keep-alive connection, so a flood beyond the cap churns through its own
  // connections rather than those of clients that are being served. Neither walks far: only
  // connections inside a handler are skipped.
  using List = std::list<std::shared_ptr<Connection>>;
  List fresh;  // accepted, no request finished yet
  List kept;   // idle between requests

  // The most connections open at once since the last burst ended, and the wait for the count to
  // stay low.
  std::size_t peak = 0;
  asio::steady_timer calm;
  bool calm_armed = false;
  std::function<void(std::size_t)> burst_end;

  std::size_t open_count() const { return fresh.size() + kept.size(); }

  // After a burst the count has fallen low: once it has stayed low for a while, the burst is
  // over. (While it churns around the low mark, one wait covers it.)
  void watch_calm() {
    if (stopped || calm_armed || peak < limits.burst_connections ||
        open_count() > limits.calm_connections)
      return;
    calm_armed = true;
    calm.expires_after(limits.calm_wait);
    calm.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      self->calm_armed = false;
      if (ec || self->stopped) return;
      // Risen again meanwhile: the burst goes on, and the next fall waits again.
      if (self->open_count() > self->limits.calm_connections) return;
      const std::size_t was = self->peak;
      self->peak = self->open_count();
      if (self->burst_end) self->burst_end(was);
    });
  }

  void hold(List& list, const std::shared_ptr<Connection>& conn) {
    if (conn->held_in)
      list.splice(list.begin(), *conn->held_in, conn->self);
    else
      list.push_front(conn);
    conn->held_in = &list;
    conn->self = list.begin();
  }

  void forget(const std::shared_ptr<Connection>& conn) {
    if (!conn->held_in) return;
    conn->held_in->erase(conn->self);
    conn->held_in = nullptr;
    watch_calm();
  }

  void admit(const std::shared_ptr<Connection>& conn) {
    if (open_count() >= limits.max_connections) evict_one();
    hold(fresh, conn);
    peak = std::max(peak, open_count());
  }

  // False when every connection is inside a handler.
  bool evict_one() {
    for (List* list : {&fresh, &kept}) {
      for (auto it = list->rbegin(); it != list->rend(); ++it) {
        if ((*it)->handling) continue;
        std::shared_ptr<Connection> victim = *it;
        victim->close();
        forget(victim);
        return true;
      }
    }
    return false;
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    while (!stopped) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (stopped) break;
      if (ec) {
        // Out of descriptors: an idle connection (in eviction order) gives its own to the newcomer
        // at once, rather than everyone waiting for a request timeout to free one.
        const bool no_descriptors = ec == asio::error::no_descriptors ||
                                    ec == boost::system::errc::too_many_files_open_in_system;
        if (no_descriptors && evict_one()) continue;
        // A transient failure, or nothing to evict: pause instead of spinning.
        asio::steady_timer pause(io, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      beast::error_code ignored;
      socket.set_option(Tcp::no_delay(true), ignored);
      auto conn = std::make_shared<Connection>(std::move(socket));
      admit(conn);
      asio::co_spawn(io, serve(conn), asio::detached);
    }
  }

  asio::awaitable<bool> write(const std::shared_ptr<Connection>& conn, const Request& req,
                              const Reply& reply, bool keep_alive, unsigned version) {
    if (access_log) access_log->add(req, reply.status, /*alone=*/in_flight <= 1);
    // Head and body in one buffer of the connection's own, kept for its next reply: one send.
    std::string& out = conn->out;
    out.clear();
    serialize_reply(reply, keep_alive, version, req.method == "HEAD", out);
    conn->stream.expires_after(limits.write_timeout);
    auto [ec, n] = co_await asio::async_write(conn->stream, asio::buffer(out),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> conn) {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    std::string peer;
    {
      beast::error_code ec;
      auto ep = conn->stream.socket().remote_endpoint(ec);
      if (!ec) peer = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    for (;;) {
      RequestParser parser;
      apply_limits(parser, limits);
      conn->stream.expires_after(limits.request_timeout);
      auto [ec, n] = co_await http::async_read(conn->stream, buffer, parser,
                                               asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        std::optional<Reply> refusal = refusal_for(ec);
        if (refusal && conn->stream.socket().is_open()) {
          Request bad;
          bad.method = refused_method(parser, buffer);
          bad.target = "-";
          bad.peer = peer;
          co_await write(conn, bad, *refusal, false, 11);
        }
        break;
      }
      auto& msg = parser.get();
      Request req = to_request(msg);
      req.peer = peer;
      bool keep_alive = msg.keep_alive();
      unsigned version = msg.version();

      conn->handling = true;
      ++in_flight;
      Reply reply;
      std::exception_ptr failure;
      try {
        reply = co_await handler(req);
      } catch (...) {
        failure = std::current_exception();
      }
      conn->handling = false;
      if (failure) {
        logging::log_failure(spdlog::level::err,
                             "Request " + req.method + " " + req.path + " failed", failure);
        reply = error_reply(500, "Internal Server Error");
      }
      if (stopped) keep_alive = false;
      bool ok = co_await write(conn, req, reply, keep_alive, version);
      --in_flight;
      if (conn->held_in) hold(kept, conn);
      if (!ok || !keep_alive || !conn->stream.socket().is_open()) break;
    }
    conn->close();
    forget(conn);
  }
};

HttpServer::HttpServer(asio::io_context& io, const std::string& address, std::uint16_t port,
                       Limits limits, Handler handler, bool access_log)
    : impl_(std::make_shared<Impl>(io, limits, std::move(handler), access_log)) {
  Tcp::endpoint ep(asio::ip::make_address(address), port);
  auto& acceptor = impl_->acceptor;
  beast::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(Tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // The system's own error (errno), so that callers can tell "address in use" from the rest.
    throw std::system_error(std::error_code(ec.value(), std::system_category()),
                            "Cannot listen on " + address + ":" + std::to_string(port));
  }
}

HttpServer::~HttpServer() {
  stop();
}

std::uint16_t HttpServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

void HttpServer::start() {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
}

void HttpServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  if (impl_->access_log) impl_->access_log->close();
  impl_->calm.cancel();
  beast::error_code ec;
  impl_->acceptor.close(ec);
  for (auto* list : {&impl_->fresh, &impl_->kept}) {
    auto open = *list;
    for (auto& c : open) {
      c->close();
      impl_->forget(c);
    }
  }
}

std::size_t HttpServer::connection_count() const {
  return impl_->open_count();
}

void HttpServer::on_burst_end(std::function<void(std::size_t)> hook) {
  impl_->burst_end = std::move(hook);
}

void serialize_reply(const Reply& reply, bool keep_alive, unsigned version, bool head_only,
                     std::string& out) {
  const auto status = static_cast<http::status>(reply.status);
  const int kind = reply.status / 100;
  if (kind == 1 || reply.status == 204 || reply.status == 304) {
    // Replies without a body; the frame itself never sends them, Beast knows their rules.
    http::response<http::string_body> res{status, version};
    res.set(http::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) res.insert(name, value);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    std::ostringstream bytes;
    bytes << res;
    out += bytes.str();
    return;
  }
  const auto field = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10 % 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  char code[24];
  const auto [end, ignored] = std::to_chars(code, code + sizeof code, reply.status);
  (void)ignored;
  out.append(code, end);
  out += ' ';
  out += http::obsolete_reason(status);
  out += "\r\n";
  field("Content-Type", reply.content_type);
  for (const auto& [name, value] : reply.headers) field(name, value);
  // As HTTP/1.1 keeps a connection and HTTP/1.0 closes it unless told otherwise.
  if (version < 11 && keep_alive) field("Connection", "keep-alive");
  if (version >= 11 && !keep_alive) field("Connection", "close");
  const auto [length_end, ignored2] = std::to_chars(code, code + sizeof code, reply.body.size());
  (void)ignored2;
  field("Content-Length", std::string_view(code, static_cast<std::size_t>(length_end - code)));
  out += "\r\n";
  if (!head_only) out += reply.body;
}

ParsedRequest parse_request(std::string_view bytes, const Limits& limits) {
  RequestParser parser;
  apply_limits(parser, limits);
  parser.eager(true);  // as a connection's read: on through the body in one call
  ParsedRequest out;
  while (!parser.is_done()) {
    beast::error_code ec;
    const std::size_t n =
        parser.put(asio::buffer(bytes.data() + out.consumed, bytes.size() - out.consumed), ec);
    out.consumed += n;
    if (ec == http::error::need_more || (!ec && n == 0)) return out;  // more bytes would follow
    if (ec) {
      out.refusal = refusal_for(ec);
      return out;
    }
  }
  out.request = to_request(parser.get());
  return out;
}

}  // namespace pexora::server
