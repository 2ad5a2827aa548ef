// Wire bytes published from real phones, shared by the codec tests and the fuzz seeds.
#pragma once

#include <string_view>

#include "devtunnel/tests/codecs/hex.hpp"

namespace pexora::devtunnel::testing {

// A 187-byte reply read from com.apple.testmanagerd.lockdown, published as a dtrace hex dump in
// the public write-up "Types of Messages" (section "DTX Message Examples", from the idevicesniff
// notes): identifier 4, conversation 1, channel 1, type 3, no aux, payload = keyed archive of 22.
inline Bytes published_dtx_reply() {
  return from_hex(R"(
  79 5b 3d 1f 20 00 00 00 00 00 01 00 9b 00 00 00 04 00 00 00 01 00 00 00 01 00 00 00 00 00 00 00
  03 00 00 00 00 00 00 00 8b 00 00 00 00 00 00 00 62 70 6c 69 73 74 30 30 d4 01 02 03 04 05 06 09
  0a 58 24 76 65 72 73 69 6f 6e 58 24 6f 62 6a 65 63 74 73 59 24 61 72 63 68 69 76 65 72 54 24 74
  6f 70 12 00 01 86 a0 a2 07 08 55 24 6e 75 6c 6c 10 16 5f 10 0f 4e 53 4b 65 79 65 64 41 72 63 68
  69 76 65 72 d1 0b 0c 54 72 6f 6f 74 80 01 08 11 1a 23 2d 32 37 3a 40 42 54 57 5c 00 00 00 00 00
  00 01 01 00 00 00 00 00 00 00 0d 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 5e)");
}

// The CDTunnel reply body shown in pymobiledevice3's misc/RemoteXPC.md ("serverHandshakeResponse").
constexpr std::string_view kPublishedCdtunnelResponse =
    R"({"clientParameters":{"address":"fd58:8c92:8961::2","mtu":1280,"netmask":"ffff:ffff:ffff:ffff::"},)"
    R"("serverAddress":"fd58:8c92:8961::1","serverRSDPort":56307,"type":"serverHandshakeResponse"})";

}  // namespace pexora::devtunnel::testing
