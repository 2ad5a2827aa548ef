// A TCP segment inside an IPv6 packet, written by hand with a correct checksum: the phone's side
// of a connection, for the stack's tests and the fuzz seeds.
#pragma once

#include <cstdint>

#include "devtunnel/byte_io.hpp"
#include "devtunnel/ipv6.hpp"

namespace pexora::devtunnel::testing {

inline void put_u32be(Bytes& out, std::uint32_t v) {
  put_u16be(out, static_cast<std::uint16_t>(v >> 16));
  put_u16be(out, static_cast<std::uint16_t>(v));
}

inline Bytes tcp_packet(const Ipv6Address& from, const Ipv6Address& to, std::uint16_t from_port,
                        std::uint16_t to_port, std::uint8_t flags, ByteView data = {},
                        std::uint32_t seq = 100, std::uint32_t ack = 0, std::uint16_t window = 1000,
                        ByteView options = {}) {
  Bytes tcp;
  put_u16be(tcp, from_port);
  put_u16be(tcp, to_port);
  put_u32be(tcp, seq);
  put_u32be(tcp, ack);
  tcp.push_back(static_cast<std::uint8_t>((5 + options.size() / 4) << 4));
  tcp.push_back(flags);
  put_u16be(tcp, window);
  put_u16be(tcp, 0);  // checksum
  put_u16be(tcp, 0);
  put_bytes(tcp, options);
  put_bytes(tcp, data);
  std::uint16_t sum = upper_layer_checksum(from, to, kIpProtocolTcp, tcp);
  tcp[16] = static_cast<std::uint8_t>(sum >> 8);
  tcp[17] = static_cast<std::uint8_t>(sum);
  Bytes packet;
  put_ipv6_header(packet, from, to, kIpProtocolTcp, tcp.size());
  put_bytes(packet, tcp);
  return packet;
}

}  // namespace pexora::devtunnel::testing
