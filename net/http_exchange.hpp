// The pieces of one HTTP exchange that the plain and the TLS connection share: the bounded
// reply parser, the two time limits, and sending a request and reading its reply.
#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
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
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "net/http_client.hpp"

namespace pexora::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kTimeLimitText = "no complete reply within the time limit";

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

inline void configure(Parser& parser, const Limits& limits, const BodySink* sink) {
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(limits.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(limits.max_body_bytes);
  parser.eager(true);
  parser.get().body().sink = sink;
}

inline bool is_http_error(const error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_version).category();
}

// The failure of reading a reply, worded for the HttpError.
inline HttpError reply_error(const error_code& ec) {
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
  return {Failure::transport, ec.message()};
}

inline Response take_response(Parser& parser) {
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

inline http::request<http::string_body> to_message(Request& request) {
  http::request<http::string_body> message;
  message.method_string(request.method);
  message.target(request.target);
  message.version(request.version);
  for (const auto& [name, value] : request.headers) message.insert(name, value);
  message.body() = std::move(request.body);
  return message;
}

// The failure of reading a reply from a stream of some kind, worded for the HttpError.
using ReplyWording = HttpError (*)(const error_code&);

template <class Stream>
asio::awaitable<Response> send_and_read(Stream& stream, Request& request, const Limits& limits,
                                        const BodySink& sink, const Timing& timing,
                                        ReplyWording wording = reply_error) {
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
    if (ec) throw wording(ec);
  }
  error_code ignored;
  socket.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return take_response(parser);
}

// The exchange over TLS, from a connected socket. Defined by the library's TLS part; a program
// that links only the plain part has none, and refuses https addresses. (PE objects cannot
// leave it weakly undefined: on Windows every program links the TLS part.)
#if defined(_WIN32)
#define PEXORA_NET_TLS_PART
#else
#define PEXORA_NET_TLS_PART [[gnu::weak]]
#endif
PEXORA_NET_TLS_PART asio::awaitable<Response> exchange_tls(beast::tcp_stream socket,
                                                           Request& request, const Limits& limits,
                                                           const BodySink& sink,
                                                           const Timing& timing);

}  // namespace pexora::net::detail
