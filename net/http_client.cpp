/*
 * Carries out one HTTP request on a connection of its own: resolve, connect, then hand the socket
 * to the shared send-and-read code, directly or through the TLS part. fetch and fetch_sync check
 * the header values first, then run the same coroutine, on a strand or on a private event loop.
 * parse_reply drives the same parser over bytes in memory. Failures of the exchange come out as
 * HttpError, while an exception from the sink passes through unchanged.
 */
#include "net/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>

#include "net/http_exchange.hpp"

namespace pexora::net {

namespace {

using namespace detail;  // NOLINT(google-build-using-namespace): this file's own pieces

// Taken by value so that they live in the coroutine's frame: the calls below hold references to
// them across suspensions.
asio::awaitable<Response> exchange(Request request, Limits limits, BodySink sink) {
  const Timing timing(limits);
  auto executor = co_await asio::this_coro::executor;

  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(
      request.host, request.port, asio::as_tuple(asio::use_awaitable));
  if (resolve_error) throw HttpError(Failure::unreachable, resolve_error.message());
  if (timing.late()) throw HttpError(Failure::unreachable, kTimeLimitText);

  beast::tcp_stream socket(executor);
  // The wait is the smaller of idle and what is left of the total: with 10 s in total, 4 s idle
  // and 7 s gone, the connect gets 3 s.
  timing.arm(socket);
  auto [connect_error, endpoint] =
      co_await socket.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (connect_error == beast::error::timeout) throw HttpError(Failure::unreachable, kTimeLimitText);
  if (connect_error) throw HttpError(Failure::unreachable, connect_error.message());

  if (!request.tls) co_return co_await send_and_read(socket, request, limits, sink, timing);

    // TLS is in the library's TLS part, linked only into the programs that need it.
#if !defined(_WIN32)
  if (!exchange_tls) throw HttpError(Failure::transport, "this program does not speak TLS");
#endif
  co_return co_await exchange_tls(std::move(socket), request, limits, sink, timing);
}

void check_headers(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_value(value)) {
      throw HttpError(Failure::invalid_request, "invalid value for header " + name);
    }
  }
}

bool same_name(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal would otherwise read past a shorter b. tolower
  // is undefined for negative values, hence the casts.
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
  // Stays unset without a colon, which keeps the scheme's default; a colon with nothing after it
  // is refused below.
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {  // [IPv6]:port
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets are dropped: "[::1]:8080" gives the host "::1" and the port "8080".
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
    // A CR or LF would end the header's line and start another. Without the unsigned cast, bytes
    // from 0x80 could be negative and be refused too.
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
  // Capturing locals by reference works because run() returns only after this handler has
  // finished.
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
      // Completes a body that is delimited by the end of the connection; one short of its declared
      // length becomes an error here.
      parser.put_eof(ec);
      if (ec) throw reply_error(ec);
      break;
    }
    const std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::need_more) {
      // No more bytes will come, so the unfinished rest is dropped and the next pass takes the
      // end-of-stream branch.
      bytes = {};
      continue;
    }
    if (ec) throw reply_error(ec);
    bytes.remove_prefix(used);
    // Without progress the loop would never end, so this too is treated as the end of the stream.
    if (used == 0 && !parser.is_done()) bytes = {};
  }
  return take_response(parser);
}

}  // namespace pexora::net
