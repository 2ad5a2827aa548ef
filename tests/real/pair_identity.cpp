#include "real/pair_identity.hpp"

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <plist/plist.h>

#include <memory>
#include <stdexcept>

namespace pexora::test {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key new_key() {
  Key key(EVP_RSA_gen(2048));
  if (!key) throw std::runtime_error("RSA key generation failed");
  return key;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

std::string cert_pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bio_text(bio.get());
}

std::string public_pkcs1(EVP_PKEY* key) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  bool ok = ctx && OSSL_ENCODER_to_data(ctx, &data, &len) == 1;
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("public key encoding failed");
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

// A certificate for `subject_key`, signed by `issuer_key` (self-signed when they are the same).
Cert make_cert(EVP_PKEY* subject_key, EVP_PKEY* issuer_key, const char* name, bool ca, long serial,
               const char* alt_name = nullptr) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints,
                                            ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  if (alt_name) {
    ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, alt_name);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (!X509_sign(cert.get(), issuer_key, EVP_sha256())) {
    throw std::runtime_error("certificate signing failed");
  }
  return cert;
}

struct HostKeys {
  Key root = new_key();
  Key host = new_key();
  Cert root_cert = make_cert(root.get(), root.get(), "Root", true, 1);
  Cert host_cert = make_cert(host.get(), root.get(), "Host", false, 2);
};

const HostKeys& host_keys() {
  static const HostKeys kKeys;
  return kKeys;
}

void set_data(plist_t dict, const char* key, const std::string& value) {
  plist_dict_set_item(dict, key, plist_new_data(value.data(), value.size()));
}

}  // namespace

const PhoneIdentity& phone_identity() {
  static const PhoneIdentity kIdentity = [] {
    Key key = new_key();
    Cert cert = make_cert(key.get(), key.get(), "Phone", false, 3);
    return PhoneIdentity{key_pem(key.get()), public_pkcs1(key.get()), cert_pem(cert.get())};
  }();
  return kIdentity;
}

const ServerIdentity& localhost_identity() {
  static const ServerIdentity kIdentity = [] {
    Key key = new_key();
    Cert cert = make_cert(key.get(), key.get(), "localhost", false, 4, "DNS:localhost");
    return ServerIdentity{key_pem(key.get()), cert_pem(cert.get())};
  }();
  return kIdentity;
}

std::string make_pair_record(const std::string& host_id, const std::string& system_buid) {
  const HostKeys& keys = host_keys();
  plist_t record = plist_new_dict();
  set_data(record, "DeviceCertificate", phone_identity().cert_pem);
  set_data(record, "HostCertificate", cert_pem(keys.host_cert.get()));
  set_data(record, "HostPrivateKey", key_pem(keys.host.get()));
  set_data(record, "RootCertificate", cert_pem(keys.root_cert.get()));
  set_data(record, "RootPrivateKey", key_pem(keys.root.get()));
  plist_dict_set_item(record, "HostID", plist_new_string(host_id.c_str()));
  plist_dict_set_item(record, "SystemBUID", plist_new_string(system_buid.c_str()));
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(record, &xml, &len);
  std::string out(xml, len);
  plist_to_xml_free(xml);
  plist_free(record);
  return out;
}

SSL_CTX* new_tls_server_context(const std::string& cert_pem, const std::string& key_pem,
                                bool ask_client_certificate) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (ask_client_certificate) {
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  }
  return ctx;
}

SSL_CTX* phone_tls_context() {
  static SSL_CTX* ctx = [] {
    const PhoneIdentity& id = phone_identity();
    return new_tls_server_context(id.cert_pem, id.key_pem, true);
  }();
  return ctx;
}

}  // namespace pexora::test
