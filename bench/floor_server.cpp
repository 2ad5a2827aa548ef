// The floor every engine figure is divided by: the least a Boost.Beast coroutine server on one io
// thread does for the engine's request shape. Keep-alive connections, each request read by Beast;
// GET /status gets 200 with a body of exactly STATUS_BYTES, any other path 404 with a body of
// exactly NOT_FOUND_BYTES, both application/json, plus the header lines given after the sizes (the
// benchmark passes the ones the engine's replies carry, so both send a comparable head). No
// logging, no access check, no limits beyond Beast's own.
//
//   pexora_floor_server PORT STATUS_BYTES NOT_FOUND_BYTES ["Name: value"...]
//
// PORT 0 takes any free port. Prints one line, "ready PORT", once it accepts, and nothing else.
#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;

namespace {

struct Shape {
  std::string status_body;
  std::string not_found_body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A JSON object of exactly `bytes` characters (at least the 2 of "{}"), so a client parsing it
// does the work it would do on the engine's.
std::string json_body(std::size_t bytes) {
  if (bytes < 12) return std::string("{}").append(bytes > 2 ? bytes - 2 : 0, ' ');
  std::string body = R"({"pad":")";
  body.append(bytes - body.size() - 2, 'x');
  body += "\"}";
  return body;
}

asio::awaitable<void> serve(Tcp::socket socket, const Shape& shape) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] =
        co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
    const bool found = req.method() == http::verb::get && req.target() == "/status";
    http::response<http::string_body> res{found ? http::status::ok : http::status::not_found,
                                          req.version()};
    res.set(http::field::content_type, "application/json");
    for (const auto& [name, value] : shape.headers) res.insert(name, value);
    res.keep_alive(req.keep_alive());
    res.body() = found ? shape.status_body : shape.not_found_body;
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  socket.shutdown(Tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(Tcp::acceptor& acceptor, const Shape& shape) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    beast::error_code ignored;
    socket.set_option(Tcp::no_delay(true), ignored);
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), shape), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT STATUS_BYTES NOT_FOUND_BYTES [\"Name: value\"...]\n",
                 argv[0]);
    return 2;
  }
  Shape shape;
  shape.status_body = json_body(std::strtoul(argv[2], nullptr, 10));
  shape.not_found_body = json_body(std::strtoul(argv[3], nullptr, 10));
  for (int i = 4; i < argc; ++i) {
    const std::string_view line = argv[i];
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      std::fprintf(stderr, "a header line is \"Name: value\": %s\n", argv[i]);
      return 2;
    }
    const auto value = line.substr(colon + 1);
    shape.headers.emplace_back(line.substr(0, colon),
                               value.substr(std::min(value.find_first_not_of(' '), value.size())));
  }
  asio::io_context io(1);
  Tcp::acceptor acceptor(io, Tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                           static_cast<unsigned short>(std::atoi(argv[1]))));
  asio::co_spawn(io, accept_loop(acceptor, shape), asio::detached);
  std::printf("ready %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  io.run();
  return 0;
}
