/*
 * Adapts a connected TCP socket to the ByteStream interface, so that protocol code need not know
 * what carries its bytes. The stream takes the socket over; reads and writes suspend the calling
 * coroutine, and failures reach it as system_error, while an orderly end of the peer's data is a
 * read of 0 bytes.
 */
#include "devtunnel/byte_stream.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

namespace pexora::devtunnel {

namespace asio = boost::asio;

namespace {

class SocketStream : public ByteStream {
 public:
  explicit SocketStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    // Sends small writes at once instead of holding them back until earlier data is acknowledged.
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }

  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    std::size_t n =
        co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), token);
    // The end of the stream arrives as an error code, so it must be sorted out before the throw
    // below.
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  }

  asio::awaitable<void> write(ByteView data) override {
    co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                               asio::use_awaitable);
  }

  void close() override {
    // Errors are dropped so that closing an already closed or disconnected socket does not throw.
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace

std::unique_ptr<ByteStream> make_socket_stream(asio::ip::tcp::socket socket) {
  return std::make_unique<SocketStream>(std::move(socket));
}

}  // namespace pexora::devtunnel
