// The TCP header as the tunnel's own TCP reads it from a peer: ports, sequence numbers, flags,
// window and a SYN's MSS option (RFC 9293 3.1). Parsing is separate from the stack so that it
// can be checked, and fuzzed, on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "devtunnel/byte_io.hpp"

namespace pexora::devtunnel::tcp {

inline constexpr std::uint8_t kFlagFin = 0x01;
inline constexpr std::uint8_t kFlagSyn = 0x02;
inline constexpr std::uint8_t kFlagRst = 0x04;
inline constexpr std::uint8_t kFlagPsh = 0x08;
inline constexpr std::uint8_t kFlagAck = 0x10;

inline constexpr std::size_t kTcpHeaderSize = 20;

struct Segment {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::uint16_t mss = 0;  // a SYN's MSS option; 0 when absent
  ByteView data;          // a view into the parsed segment

  bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
  // Sequence space taken: data, plus one each for SYN and FIN.
  std::uint32_t length() const {
    return static_cast<std::uint32_t>(data.size()) + (has(kFlagSyn) ? 1 : 0) +
           (has(kFlagFin) ? 1 : 0);
  }
};

// The segment in `tcp` (an IPv6 payload); nullopt when the header is shorter than 20 bytes, its
// data offset points outside the segment, or an option runs past the header. The checksum is
// the caller's business.
std::optional<Segment> parse_segment(ByteView tcp);

}  // namespace pexora::devtunnel::tcp
