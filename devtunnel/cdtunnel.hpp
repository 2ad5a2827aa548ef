// The CDTunnel handshake that opens the developer tunnel inside the CoreDeviceProxy service stream.
// Each frame is the 8 ASCII bytes "CDTunnel", a 16-bit big-endian body length and a JSON body:
//   request:  {"type":"clientHandshakeRequest","mtu":<n>}
//   response: {"clientParameters":{"address":..,"mtu":..,"netmask":..},"serverAddress":..,
//              "serverRSDPort":..,"type":"serverHandshakeResponse"}
// After the response the stream carries raw IPv6 packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "devtunnel/byte_io.hpp"

namespace pexora::devtunnel {

inline constexpr std::string_view kCdtunnelMagic = "CDTunnel";
inline constexpr std::size_t kCdtunnelHeaderSize = 10;
// Real bodies are a few hundred bytes; anything much larger is refused before it is buffered.
inline constexpr std::size_t kCdtunnelMaxBody = 4096;
// IPv6 needs at least 1280; the 16-bit payload length caps it at 65535.
inline constexpr std::uint32_t kCdtunnelMinMtu = 1280;
inline constexpr std::uint32_t kCdtunnelMaxMtu = 65535;

struct CdTunnelParameters {
  std::string client_address;  // our IPv6 address inside the tunnel
  std::string client_netmask;
  std::uint32_t client_mtu = 0;
  std::string server_address;         // the phone
  std::uint16_t server_rsd_port = 0;  // service discovery, inside the tunnel
};

// The size of the whole frame once its 10-byte header has arrived, otherwise nullopt. Throws
// CodecError on a wrong magic or a body above kCdtunnelMaxBody, before the body is read.
std::optional<std::size_t> cdtunnel_frame_size(ByteView received);

Bytes encode_cdtunnel_request(std::uint32_t mtu);
std::uint32_t decode_cdtunnel_request(ByteView frame);  // the mtu

Bytes encode_cdtunnel_response(const CdTunnelParameters& parameters);
// `frame` is exactly one frame. Addresses must be IPv6, the mtu in range, the port non-zero.
CdTunnelParameters decode_cdtunnel_response(ByteView frame);

}  // namespace pexora::devtunnel
