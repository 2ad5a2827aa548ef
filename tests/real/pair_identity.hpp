// Test credentials made with OpenSSL: a phone's key pair and a host pair record of the kind a
// multiplexer keeps (root, host and device certificates, HostID, SystemBUID).
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace pexora::test {

struct PhoneIdentity {
  std::string key_pem;           // the phone's private key (PKCS#8 PEM)
  std::string public_key_pkcs1;  // "-----BEGIN RSA PUBLIC KEY-----", the DevicePublicKey value
  std::string cert_pem;          // a self-signed certificate for the phone's TLS side
};

// Made once per process (key generation is slow under the sanitizers).
const PhoneIdentity& phone_identity();

// A self-signed server certificate for "localhost" and its key, for a local HTTPS server.
struct ServerIdentity {
  std::string key_pem;
  std::string cert_pem;
};
const ServerIdentity& localhost_identity();

// A new TLS server context serving the certificate and key (PEM); the caller frees it. With
// `ask_client_certificate` it asks for the client's certificate and accepts any, as a phone does
// (it binds the session to the pairing, not to a certificate authority).
SSL_CTX* new_tls_server_context(const std::string& cert_pem, const std::string& key_pem,
                                bool ask_client_certificate);
// The phone's TLS side (lockdown sessions, the developer tunnel service), made once.
SSL_CTX* phone_tls_context();

// An XML plist pair record for the phone identity, with the given HostID and SystemBUID.
std::string make_pair_record(const std::string& host_id, const std::string& system_buid);

}  // namespace pexora::test
