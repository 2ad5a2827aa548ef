#include "net/http_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <exception>
#include <limits>
#include <type_traits>

namespace pexora::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr const char* kTimeLimitText = "no complete reply within the time limit";

// A body that goes to a BodySink when there is one, into a string otherwise. The sink runs inside
// Beast's parser, so a failure of the sink is kept here and rethrown once the read has stopped.
struct SinkBody {
  // value_type and reader are the names Beast's Body concept asks for.
  struct value_type {  // NOLINT(readability-identifier-naming)
    std::string text;
    const BodySink* sink = nullptr;
    std::exception_ptr sink_failure;
  };

  // Beast makes the reader with the parser, before the header has arrived: the status is read
  // from the header as each piece comes.
  class reader {  // NOLINT(readability-identifier-naming)
   public:
    template <bool IsRequest, class Fields>
    reader(http::header<IsRequest, Fields>& head, value_type& body) : body_(body) {
      if constexpr (!IsRequest && std::is_same_v<Fields, http::fields>) head_ = &head;
    }

    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        const std::string_view piece(static_cast<const char*>(buffer.data()), buffer.size());
        if (body_.sink == nullptr || !*body_.sink) {
          body_.text.append(piece);
        } else {
          try {
            (*body_.sink)(head_ ? static_cast<int>(head_->result_int()) : 0, piece);
          } catch (...) {
            body_.sink_failure = std::current_exception();
            ec = asio::error::operation_aborted;
            return taken;
          }
        }
        taken += piece.size();
      }
      return taken;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    const http::response_header<>* head_ = nullptr;
  };
};

using Parser = http::response_parser<SinkBody>;

void configure(Parser& parser, const Limits& limits, const BodySink* sink) {
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(limits.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(limits.max_body_bytes);
  parser.eager(true);
  parser.get().body().sink = sink;
}

bool is_http_error(const error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_version).category();
}

// The failure of reading a reply, worded for the HttpError.
HttpError reply_error(const error_code& ec) {
  if (ec == http::error::header_limit) {
    return {Failure::too_large, "the reply's header is larger than allowed"};
  }
  if (ec == http::error::body_limit) {
    return {Failure::too_large, "the reply's body is larger than allowed"};
  }
  if (ec == http::error::end_of_stream) {
    return {Failure::no_answer, "connection closed before the reply"};
  }
  if (ec == http::error::partial_message) {
    return {Failure::cut_short, "connection closed in the middle of the reply"};
  }
  if (is_http_error(ec)) return {Failure::malformed, "malformed reply: " + ec.message()};
  if (ec == beast::error::timeout) return {Failure::timeout, kTimeLimitText};
  if (ec == ssl::error::stream_truncated) {
    return {Failure::transport, "the connection was cut without closing TLS"};
  }
  return {Failure::transport, ec.message()};
}

Response take_response(Parser& parser) {
  auto& message = parser.get();
  Response response;
  response.status = static_cast<int>(message.result_int());
  // Beast takes any three digits; a status below 100 is none of HTTP's.
  if (response.status < 100) throw HttpError(Failure::malformed, "malformed reply: bad status");
  for (const auto& field : message) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  response.body = std::move(message.body().text);
  return response;
}

// The two time limits as one expiry for each wait on the network.
class Timing {
 public:
  explicit Timing(const Limits& limits) : idle_(limits.idle) {
    if (limits.total) deadline_ = Clock::now() + *limits.total;
  }

  void arm(beast::tcp_stream& stream) const {
    std::optional<Clock::duration> wait;
    if (idle_) wait = *idle_;
    if (deadline_) {
      const auto left = std::max(*deadline_ - Clock::now(), Clock::duration::zero());
      wait = wait ? std::min(*wait, left) : left;
    }
    if (wait) {
      stream.expires_after(*wait);
    } else {
      stream.expires_never();
    }
  }

  bool late() const { return deadline_ && Clock::now() >= *deadline_; }

 private:
  std::optional<std::chrono::milliseconds> idle_;
  std::optional<Clock::time_point> deadline_;
};

http::request<http::string_body> to_message(Request& request) {
  http::request<http::string_body> message;
  message.method_string(request.method);
  message.target(request.target);
  message.version(request.version);
  for (const auto& [name, value] : request.headers) message.insert(name, value);
  message.body() = std::move(request.body);
  return message;
}

template <class Stream>
asio::awaitable<Response> send_and_read(Stream& stream, Request& request, const Limits& limits,
                                        const BodySink& sink, const Timing& timing) {
  auto& socket = beast::get_lowest_layer(stream);
  auto message = to_message(request);
  timing.arm(socket);
  {
    auto [ec, sent] =
        co_await http::async_write(stream, message, asio::as_tuple(asio::use_awaitable));
    if (ec == beast::error::timeout) throw HttpError(Failure::timeout, kTimeLimitText);
    if (ec) throw HttpError(Failure::transport, ec.message());
  }

  Parser parser;
  configure(parser, limits, &sink);
  beast::flat_buffer buffer;
  while (!parser.is_done()) {
    timing.arm(socket);
    auto [ec, got] =
        co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (auto failure = parser.get().body().sink_failure) std::rethrow_exception(failure);
    if (ec) throw reply_error(ec);
  }
  error_code ignored;
  socket.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return take_response(parser);
}

asio::awaitable<Response> exchange(Request request, Limits limits, BodySink sink) {
  const Timing timing(limits);
  auto executor = co_await asio::this_coro::executor;

  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(
      request.host, request.port, asio::as_tuple(asio::use_awaitable));
  if (resolve_error) throw HttpError(Failure::unreachable, resolve_error.message());
  if (timing.late()) throw HttpError(Failure::unreachable, kTimeLimitText);

  beast::tcp_stream socket(executor);
  timing.arm(socket);
  auto [connect_error, endpoint] =
      co_await socket.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (connect_error == beast::error::timeout) throw HttpError(Failure::unreachable, kTimeLimitText);
  if (connect_error) throw HttpError(Failure::unreachable, connect_error.message());

  if (!request.tls) co_return co_await send_and_read(socket, request, limits, sink, timing);

  ssl::context context(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  context.set_default_verify_paths();
  context.set_verify_mode(ssl::verify_peer);
  ssl::stream<beast::tcp_stream> stream(std::move(socket), context);
  SSL_set_tlsext_host_name(stream.native_handle(), request.host.c_str());
  SSL_set1_host(stream.native_handle(), request.host.c_str());
  timing.arm(beast::get_lowest_layer(stream));
  auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::client,
                                                           asio::as_tuple(asio::use_awaitable));
  if (handshake_error) {
    const long verdict = SSL_get_verify_result(stream.native_handle());
    if (verdict != X509_V_OK) {
      throw HttpError(Failure::untrusted, X509_verify_cert_error_string(verdict));
    }
    if (handshake_error == beast::error::timeout) {
      throw HttpError(Failure::unreachable, kTimeLimitText);
    }
    throw HttpError(Failure::unreachable, handshake_error.message());
  }
  co_return co_await send_and_read(stream, request, limits, sink, timing);
}

void check_headers(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_value(value)) {
      throw HttpError(Failure::invalid_request, "invalid value for header " + name);
    }
  }
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, value] : headers) {
    if (same_name(n, name)) return value;
  }
  return std::nullopt;
}

std::optional<Url> parse_url(std::string_view url) {
  Url out;
  if (url.starts_with("https://")) {
    out.tls = true;
    out.port = "443";
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    out.port = "80";
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  const auto path = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, path);
  if (path != std::string_view::npos) {
    out.target = std::string(url[path] == '/' ? "" : "/") + std::string(url.substr(path));
  }
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {  // [IPv6]:port
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  if (port) {
    if (port->empty() || port->size() > 5 ||
        port->find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    out.port = std::string(*port);
  }
  return out;
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

asio::awaitable<Response> fetch(Request request, Limits limits, BodySink sink) {
  check_headers(request);
  // On a strand: the stream's timer and its reads must not run on two threads at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, exchange(std::move(request), limits, std::move(sink)),
                                    asio::use_awaitable);
}

Response fetch_sync(Request request, Limits limits, BodySink sink) {
  check_headers(request);
  asio::io_context io;
  std::exception_ptr failure;
  std::optional<Response> response;
  asio::co_spawn(io, exchange(std::move(request), limits, std::move(sink)),
                 [&](std::exception_ptr e, Response r) {
                   failure = e;
                   if (!e) response = std::move(r);
                 });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*response);
}

Response parse_reply(std::string_view bytes, const Limits& limits) {
  Parser parser;
  configure(parser, limits, nullptr);
  error_code ec;
  // As the client reads: everything there is, then the end of the stream.
  while (!parser.is_done()) {
    if (bytes.empty()) {
      if (!parser.got_some()) throw reply_error(http::error::end_of_stream);
      parser.put_eof(ec);
      if (ec) throw reply_error(ec);
      break;
    }
    const std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::need_more) {
      bytes = {};
      continue;
    }
    if (ec) throw reply_error(ec);
    bytes.remove_prefix(used);
    if (used == 0 && !parser.is_done()) bytes = {};
  }
  return take_response(parser);
}

}  // namespace pexora::net
