// The stream to a phone's CoreDeviceProxy service that carries the developer tunnel: the
// multiplexer's socket as is, or wrapped in TLS with this computer's pair-record certificate.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "devtunnel/byte_stream.hpp"

namespace pexora::devtunnel {

struct TlsCredentials {
  std::string certificate_pem;  // this computer's certificate from the pair record
  std::string private_key_pem;
};

// Takes ownership of the connected socket `fd` (on Windows its SOCKET; closed on every path).
std::unique_ptr<ByteStream> make_descriptor_stream(const boost::asio::any_io_executor& executor,
                                                   int fd);

// Takes ownership of `fd`, then runs the TLS client handshake on it. The phone's certificate is
// not checked against a store: the multiplexer's connection already is the phone, and the
// session is bound to the pairing by our certificate. Throws boost::system::system_error.
boost::asio::awaitable<std::unique_ptr<ByteStream>> open_tls_stream(
    boost::asio::any_io_executor executor, int fd, TlsCredentials credentials);

}  // namespace pexora::devtunnel
