// The system's root certificates on Windows (crypt32), parsed once into the TLS library's form.
#include "net/windows_roots.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <vector>

// After the OpenSSL headers: wincrypt.h defines macros (X509_NAME among them) that would
// rename their types.
#include <windows.h>
// wincrypt.h needs the types of windows.h
#include <wincrypt.h>

namespace pexora::net::detail {

namespace {

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

// Every certificate of the "ROOT" system store that parses; one that does not is left out.
std::vector<Certificate> read_root_store() {
  std::vector<Certificate> roots;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return roots;
  PCCERT_CONTEXT entry = nullptr;
  while ((entry = CertEnumCertificatesInStore(store, entry)) != nullptr) {
    const unsigned char* der = entry->pbCertEncoded;
    if (X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(entry->cbCertEncoded))) {
      roots.emplace_back(certificate);
    }
  }
  CertCloseStore(store, 0);
  ERR_clear_error();
  return roots;
}

}  // namespace

std::size_t add_windows_roots(x509_store_st* store) {
  static const std::vector<Certificate> roots = read_root_store();
  std::size_t added = 0;
  for (const Certificate& certificate : roots) {
    if (X509_STORE_add_cert(store, certificate.get()) == 1) ++added;
  }
  // OpenSSL refuses a certificate the store holds already, leaving an error on the queue.
  ERR_clear_error();
  return added;
}

}  // namespace pexora::net::detail
