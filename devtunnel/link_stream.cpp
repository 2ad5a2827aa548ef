/*
 * Turns a connected descriptor into a ByteStream, plain or as the client side of a TLS session.
 * Both factories first pass the descriptor to adopt(), after which an Asio object owns it and
 * closes it on any later failure. The TLS path then loads certificate and key into a context and
 * runs the handshake before it hands the stream out. Both kinds read through read_some_of, so the
 * end of input looks the same to callers.
 */
#include "devtunnel/link_stream.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#if defined(_WIN32)
#include <boost/asio/ip/tcp.hpp>
#else
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#endif
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

namespace pexora::devtunnel {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
#if defined(_WIN32)
// Winsock has no descriptors: the multiplexer's connection is a TCP socket to it.
using Descriptor = asio::ip::tcp::socket;
#else
using Descriptor = asio::posix::stream_descriptor;
#endif

namespace {

// Reports the end of input as 0 bytes and throws for other errors. stream_truncated is a TLS peer
// that dropped the connection without close_notify; it counts as a normal end, since close() here
// sends none either.
template <class Stream>
asio::awaitable<std::size_t> read_some_of(Stream& stream, std::span<std::uint8_t> buffer) {
  boost::system::error_code ec;
  std::size_t n = co_await stream.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return 0;
  if (ec) throw boost::system::system_error(ec);
  co_return n;
}

class DescriptorStream : public ByteStream {
 public:
  explicit DescriptorStream(Descriptor descriptor) : descriptor_(std::move(descriptor)) {}

  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    // Handed on without being awaited here: the read starts when the caller awaits it, and until
    // it completes both this stream and the buffer must stay alive.
    return read_some_of(descriptor_, buffer);
  }
  asio::awaitable<void> write(ByteView data) override {
    // async_write repeats partial writes until all the data is out; it does not copy the data and
    // must not overlap with another write on the stream.
    co_await asio::async_write(descriptor_, asio::buffer(data.data(), data.size()),
                               asio::use_awaitable);
  }
  void close() override {
    // The error is dropped so that close() can be repeated. A read still waiting completes with an
    // error, which is how a reader can be stopped.
    boost::system::error_code ignored;
    descriptor_.close(ignored);
  }

 private:
  Descriptor descriptor_;
};

class TlsStream : public ByteStream {
 public:
  TlsStream(Descriptor descriptor, std::shared_ptr<ssl::context> context)
      : context_(std::move(context)), stream_(std::move(descriptor), *context_) {}

  asio::awaitable<void> handshake() {
    co_await stream_.async_handshake(ssl::stream_base::client, asio::use_awaitable);
  }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    return read_some_of(stream_, buffer);
  }
  asio::awaitable<void> write(ByteView data) override {
    co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()),
                               asio::use_awaitable);
  }
  void close() override {
    // No close_notify: the phone ends the tunnel with the connection, and waiting for its
    // answer would only delay the close.
    boost::system::error_code ignored;
    stream_.next_layer().close(ignored);
  }

 private:
  // Declared before stream_, which is built from *context_; members are initialised in this order,
  // whatever the constructor's list says.
  std::shared_ptr<ssl::context> context_;
  ssl::stream<Descriptor> stream_;
};

[[noreturn]] void tls_failure(const char* what) {
  throw boost::system::system_error(
      boost::system::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()),
      what);
}

std::shared_ptr<ssl::context> client_context(const TlsCredentials& credentials) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* raw = context->native_handle();
  // Pair-record certificates are signed with SHA-1 and the phone's TLS is not the newest, so
  // the default security level would refuse them.
#if !defined(OPENSSL_IS_BORINGSSL)
  SSL_CTX_set_security_level(raw, 0);  // BoringSSL has no levels and accepts them as is
#endif
  context->set_verify_mode(ssl::verify_none);

  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
      BIO_new_mem_buf(credentials.certificate_pem.data(),
                      static_cast<int>(credentials.certificate_pem.size())),
      BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert || SSL_CTX_use_certificate(raw, cert.get()) != 1) {
    tls_failure("The pair record's host certificate is unusable");
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(credentials.private_key_pem.data(),
                      static_cast<int>(credentials.private_key_pem.size())),
      BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // The certificate is already loaded, so OpenSSL also refuses a key that does not belong to it.
  if (!key || SSL_CTX_use_PrivateKey(raw, key.get()) != 1) {
    tls_failure("The pair record's host private key is unusable");
  }
  return context;
}

#if defined(_WIN32)
Descriptor adopt(const asio::any_io_executor& executor, int fd) {
  // Through unsigned first, so a handle with the top bit set is not sign-extended: 0x80000004
  // would otherwise become 0xFFFFFFFF80000004 in a 64-bit SOCKET.
  const auto s = static_cast<SOCKET>(static_cast<unsigned>(fd));
  try {
    sockaddr_storage local{};
    int size = sizeof local;
    // Asio wants the protocol along with the handle, so the family is read from the socket;
    // anything but IPv6 is taken as IPv4.
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
      throw boost::system::system_error(
          boost::system::error_code(::WSAGetLastError(), boost::system::system_category()),
          "The multiplexer's connection is not a socket");
    }
    return Descriptor(executor,
                      local.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), s);
  } catch (...) {
    ::closesocket(s);
    throw;
  }
}
#else
Descriptor adopt(const asio::any_io_executor& executor, int fd) {
  try {
    return Descriptor(executor, fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
}
#endif

}  // namespace

std::unique_ptr<ByteStream> make_descriptor_stream(const asio::any_io_executor& executor, int fd) {
  return std::make_unique<DescriptorStream>(adopt(executor, fd));
}

// Parameters are taken by value because the body runs only once the awaitable is awaited, when the
// caller's originals may be gone; fd too is adopted only then.
asio::awaitable<std::unique_ptr<ByteStream>> open_tls_stream(asio::any_io_executor executor, int fd,
                                                             TlsCredentials credentials) {
  // Comes before client_context(), so that unusable credentials still close the descriptor.
  Descriptor descriptor = adopt(executor, fd);
  auto context = client_context(credentials);
  auto stream = std::make_unique<TlsStream>(std::move(descriptor), std::move(context));
  co_await stream->handshake();
  co_return std::unique_ptr<ByteStream>(std::move(stream));
}

}  // namespace pexora::devtunnel
