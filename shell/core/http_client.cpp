#include "core/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <charconv>
#include <optional>
#include <variant>

namespace pexora::shell {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kMaxReply = 4u << 20;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Decodes a chunked body; nullopt while it is not complete yet.
std::optional<std::string> decode_chunked(std::string_view data) {
  std::string body;
  std::size_t pos = 0;
  for (;;) {
    auto eol = data.find("\r\n", pos);
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view size_text = data.substr(pos, eol - pos);
    size_text = trim(size_text.substr(0, size_text.find(';')));
    std::size_t size = 0;
    auto [p, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (ec != std::errc() || p != size_text.data() + size_text.size()) {
      throw HttpError("malformed chunked reply");
    }
    pos = eol + 2;
    if (size == 0) return body;
    if (data.size() < pos + size + 2) return std::nullopt;
    body.append(data.substr(pos, size));
    pos += size + 2;
  }
}

// Parses a complete reply out of what has arrived; nullopt while more is expected.
std::optional<HttpResponse> try_parse(const std::string& buf, bool eof) {
  auto header_end = buf.find("\r\n\r\n");
  if (header_end == std::string::npos) {
    if (eof) throw HttpError("connection closed before the reply headers");
    return std::nullopt;
  }
  std::string_view head(buf.data(), header_end);
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  auto space = status_line.find(' ');
  if (!status_line.starts_with("HTTP/") || space == std::string_view::npos ||
      status_line.size() < space + 4) {
    throw HttpError("malformed status line");
  }
  HttpResponse response;
  auto code = status_line.substr(space + 1, 3);
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), response.status);
  if (ec != std::errc() || p != code.data() + code.size()) throw HttpError("malformed status line");

  std::optional<std::size_t> content_length;
  bool chunked = false;
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? "" : rest.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(trim(line.substr(0, colon)));
    std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-length") {
      std::size_t n = 0;
      auto [q, e] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (e != std::errc() || q != value.data() + value.size()) {
        throw HttpError("malformed Content-Length");
      }
      content_length = n;
    } else if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) {
      chunked = true;
    }
  }

  std::string_view body(buf.data() + header_end + 4, buf.size() - header_end - 4);
  if (chunked) {
    auto decoded = decode_chunked(body);
    if (!decoded) {
      if (eof) throw HttpError("connection closed in the middle of the reply");
      return std::nullopt;
    }
    response.body = std::move(*decoded);
    return response;
  }
  if (content_length) {
    if (body.size() < *content_length) {
      if (eof) throw HttpError("connection closed in the middle of the reply");
      return std::nullopt;
    }
    response.body = std::string(body.substr(0, *content_length));
    return response;
  }
  if (!eof) return std::nullopt;
  response.body = std::string(body);
  return response;
}

asio::awaitable<HttpResponse> exchange(const HttpRequest& request) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  tcp::endpoint endpoint(asio::ip::make_address(request.host), request.port);
  co_await socket.async_connect(endpoint, asio::use_awaitable);

  std::string out = request.method + " " + request.target + " HTTP/1.1\r\n";
  out += "Host: " + request.host + ":" + std::to_string(request.port) + "\r\n";
  out += "Connection: close\r\n";
  bool has_length = false;
  for (const auto& [name, value] : request.headers) {
    out += name + ": " + value + "\r\n";
    if (lower(name) == "content-length") has_length = true;
  }
  if (request.method != "GET" && !has_length) out += "Content-Length: 0\r\n";
  out += "\r\n";
  co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);

  std::string buf;
  char chunk[4096];
  for (;;) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    buf.append(chunk, n);
    bool eof = ec == asio::error::eof;
    if (ec && !eof) throw HttpError(ec.message());
    if (buf.size() > kMaxReply) throw HttpError("reply too large");
    if (auto response = try_parse(buf, eof)) co_return std::move(*response);
  }
}

// The exchange with its failure as a value: the awaitable "||" below completes on the first
// success only, so a failure must not be thrown through it.
struct ExchangeOutcome {
  std::optional<HttpResponse> response;
  std::string error;
};

asio::awaitable<ExchangeOutcome> exchange_or_error(const HttpRequest& request) {
  ExchangeOutcome outcome;
  try {
    outcome.response = co_await exchange(request);
  } catch (const HttpError& e) {
    outcome.error = e.what();
  } catch (const boost::system::system_error& e) {
    outcome.error = e.code().message();
  }
  co_return outcome;
}

}  // namespace

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

asio::awaitable<HttpResponse> http_request(HttpRequest request, std::chrono::milliseconds limit) {
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_value(value)) throw HttpError("invalid value for header " + name);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (exchange_or_error(request) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 1) throw HttpError("no complete reply within the time limit");
  auto outcome = std::get<0>(std::move(result));
  if (!outcome.response) throw HttpError(outcome.error);
  co_return std::move(*outcome.response);
}

}  // namespace pexora::shell
