// The root certificates Windows trusts, for the HTTP client's TLS on Windows, where the TLS
// library has no trust store of its own to find.
#pragma once

#include <cstddef>

struct x509_store_st;  // X509_STORE, in the OpenSSL API

namespace pexora::net::detail {

// Adds the certificates of the system's "ROOT" store to a TLS context's store and returns how
// many the store took (one it held already counts). The store is read and parsed once per process;
// each call shares the parsed certificates by reference.
std::size_t add_windows_roots(x509_store_st* store);

}  // namespace pexora::net::detail
