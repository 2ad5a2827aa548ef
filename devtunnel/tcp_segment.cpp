/*
 * Decodes the big-endian TCP header of a received segment; parse_segment checks the buffer's size
 * and the header's data offset before its reads, since get_u16 and get_u32 check no bounds
 * themselves.
 */
#include "devtunnel/tcp_segment.hpp"

namespace pexora::devtunnel::tcp {

namespace {

std::uint16_t get_u16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t get_u32(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(get_u16(b, at)) << 16 | get_u16(b, at + 2);
}

}  // namespace

std::optional<Segment> parse_segment(ByteView tcp) {
  if (tcp.size() < kTcpHeaderSize) return std::nullopt;
  // The upper four bits count 32-bit words: 0x60 gives 6 * 4 = 24 bytes, the fixed 20 plus 4 of
  // options.
  const std::size_t header_size = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (header_size < kTcpHeaderSize || header_size > tcp.size()) return std::nullopt;
  Segment s;
  s.source_port = get_u16(tcp, 0);
  s.destination_port = get_u16(tcp, 2);
  s.seq = get_u32(tcp, 4);
  s.ack = get_u32(tcp, 8);
  s.flags = tcp[13];
  s.window = get_u16(tcp, 14);
  for (std::size_t i = kTcpHeaderSize; i < header_size;) {
    const std::uint8_t kind = tcp[i];
    if (kind == 0) break;  // end of options
    if (kind == 1) {       // no-operation
      ++i;
      continue;
    }
    if (i + 1 >= header_size) return std::nullopt;
    const std::size_t size = tcp[i + 1];
    // The size includes the kind and size bytes, so it is at least 2; a 0 would keep the loop from
    // advancing.
    if (size < 2 || i + size > header_size) return std::nullopt;
    if (kind == 2 && size == 4) s.mss = get_u16(tcp, i + 2);
    i += size;
  }
  s.data = tcp.subspan(header_size);
  return s;
}

}  // namespace pexora::devtunnel::tcp
