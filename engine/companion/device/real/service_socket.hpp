// A phone service reached through a lockdown session, handed over as a raw socket: for the
// services whose protocol we speak ourselves (the developer tunnel's CoreDeviceProxy).
#pragma once

#include <string>

namespace pexora::device::real {

struct ServiceSocket {
  int fd = -1;                  // owned by the caller (on Windows its SOCKET)
  bool tls = false;             // the phone expects TLS on it
  std::string product_version;  // the phone's iOS version
  std::string certificate_pem;  // this computer's certificate and key from the pair record,
  std::string private_key_pem;  // for that TLS
};

// Opens a lockdown session to the paired phone `serial`, starts `service` and connects to it.
// `min_version` is the first iOS version that offers the service: an older phone, or one that
// refuses the service while running an older version, fails with tunnel_unavailable and a text
// naming the version needed. Other failures carry the library's condition.
ServiceSocket open_service_socket(const std::string& serial, const std::string& service,
                                  const std::string& min_version);

}  // namespace pexora::device::real
