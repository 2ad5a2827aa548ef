// The byte stream the developer tunnel's protocols run on: a TCP connection of the tunnel's own
// TCP/IP stack in the engine, or a plain socket in tests and benchmarks. A stream lives on one
// executor (its tunnel's thread) and is used only from there.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "devtunnel/byte_io.hpp"

namespace pexora::devtunnel {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte into `buffer` (not empty); returns 0 once the peer has ended the
  // stream. Throws boost::system::system_error when the stream fails or was closed.
  virtual boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) = 0;
  // Writes all of `data`; throws boost::system::system_error on failure. One write at a time.
  virtual boost::asio::awaitable<void> write(ByteView data) = 0;
  // Ends the stream at once: pending and later reads and writes fail. Idempotent.
  virtual void close() = 0;
};

// A stream over a connected Asio TCP socket.
std::unique_ptr<ByteStream> make_socket_stream(boost::asio::ip::tcp::socket socket);

}  // namespace pexora::devtunnel
