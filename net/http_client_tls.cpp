// The TLS part of the HTTP client: the system's trust store (Windows' root store on Windows),
// TLS 1.2 or later, the host name checked against the certificate.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "net/http_exchange.hpp"
#if defined(_WIN32)
#include "net/windows_roots.hpp"
#endif

namespace pexora::net::detail {

namespace {

namespace ssl = asio::ssl;

HttpError tls_reply_error(const error_code& ec) {
  if (ec == ssl::error::stream_truncated) {
    return {Failure::transport, "the connection was cut without closing TLS"};
  }
  return reply_error(ec);
}

}  // namespace

asio::awaitable<Response> exchange_tls(beast::tcp_stream socket, Request& request,
                                       const Limits& limits, const BodySink& sink,
                                       const Timing& timing) {
  ssl::context context(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
#if defined(_WIN32)
  // The TLS library finds no trust store of its own on Windows: the system's roots stand in.
  add_windows_roots(SSL_CTX_get_cert_store(context.native_handle()));
#else
  context.set_default_verify_paths();
#endif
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
  co_return co_await send_and_read(stream, request, limits, sink, timing, tls_reply_error);
}

}  // namespace pexora::net::detail

// Pulls this part into every program that links the TLS library (see its CMake target).
extern "C" const char kPexoraNetTlsAnchor = 0;
