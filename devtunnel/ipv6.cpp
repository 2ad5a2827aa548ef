/*
 * Reads and writes the fixed IPv6 header, computes the checksums of the packets inside it and cuts
 * a byte stream into packets. The splitter finds each boundary from the payload length in the
 * header, and the packets it delivers can be passed to parse_ipv6(), which checks the length again
 * for itself. For sending, put_ipv6_header() appends the header, and upper_layer_checksum() covers
 * the addresses together with the payload. Malformed input gives nullopt in the parser, but an
 * exception in the splitter, which cannot find the next packet once a boundary is lost.
 */
#include "devtunnel/ipv6.hpp"

#if defined(_WIN32)
#include <ws2tcpip.h>  // inet_pton and inet_ntop
#else
#include <arpa/inet.h>
#endif

#include <algorithm>

namespace pexora::devtunnel {

namespace {

std::uint16_t read_u16be(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// The whole size of the packet whose header starts at `header` (at least 40 bytes).
std::size_t packet_size(const std::uint8_t* header) {
  // Bytes 4 and 5 hold the payload length without the header: 0x0014 gives 40 + 20 = 60.
  return kIpv6HeaderSize + read_u16be(header + 4);
}

void check_version(std::uint8_t first_byte) {
  // The version is the high half of the first byte: 0x60 passes, 0x45 is reported as version 4.
  if (first_byte >> 4 != 6) {
    throw CodecError("IPv6 stream: packet version " + std::to_string(first_byte >> 4) +
                     " where 6 was expected");
  }
}

}  // namespace

Ipv6Address Ipv6Address::parse(std::string_view text) {
  std::string copy(text);  // inet_pton needs a terminated string
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) {
    throw CodecError("not an IPv6 address: \"" + copy + "\"");
  }
  return Ipv6Address(bytes);
}

std::string Ipv6Address::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, bytes_.data(), text, sizeof text);
  return text;
}

std::optional<Ipv6Packet> parse_ipv6(ByteView packet) {
  if (packet.size() < kIpv6HeaderSize || packet[0] >> 4 != 6) return std::nullopt;
  const std::size_t size = packet_size(packet.data());
  // A packet cut short is refused, so the payload view below stays inside the input.
  if (size > packet.size()) return std::nullopt;
  Ipv6Packet out;
  std::array<std::uint8_t, 16> address;
  std::copy_n(packet.data() + 8, 16, address.begin());
  out.source = Ipv6Address(address);
  std::copy_n(packet.data() + 24, 16, address.begin());
  out.destination = Ipv6Address(address);
  out.next_header = packet[6];
  out.hop_limit = packet[7];
  out.payload = packet.subspan(kIpv6HeaderSize, size - kIpv6HeaderSize);
  return out;
}

// The length field has 16 bits, so payload_size must not exceed 0xFFFF. A payload of 1300 bytes
// (0x0514) is written as 05 14.
void put_ipv6_header(Bytes& out, const Ipv6Address& source, const Ipv6Address& destination,
                     std::uint8_t next_header, std::size_t payload_size) {
  const std::uint8_t fixed[8] = {0x60,
                                 0,
                                 0,
                                 0,
                                 static_cast<std::uint8_t>(payload_size >> 8),
                                 static_cast<std::uint8_t>(payload_size),
                                 next_header,
                                 64};
  out.insert(out.end(), std::begin(fixed), std::end(fixed));
  put_bytes(out, source.bytes());
  put_bytes(out, destination.bytes());
}

std::uint32_t checksum_add(std::uint32_t sum, ByteView data) {
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) {
    sum += read_u16be(data.data() + i);
    // Folding early keeps the 32-bit sum from overflowing on long data without changing the final
    // checksum: 0x80000001 becomes 0x0001 + 0x8000 = 0x8001.
    if (sum >= 0x80000000u) sum = (sum & 0xFFFF) + (sum >> 16);
  }
  // A last odd byte counts as the high half of a word padded with zero, so 0xAB adds 0xAB00. This
  // is why an odd piece may only come last.
  if (i < data.size()) sum += static_cast<std::uint32_t>(data[i] << 8);
  return sum;
}

std::uint16_t internet_checksum(ByteView data, std::uint32_t sum) {
  // Folding repeats because it can carry again: 0x1FFFF gives 0x10000, then 1, and the complement
  // is 0xFFFE.
  sum = checksum_add(sum, data);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::uint16_t upper_layer_checksum(const Ipv6Address& source, const Ipv6Address& destination,
                                   std::uint8_t next_header, ByteView upper) {
  const std::uint32_t length = static_cast<std::uint32_t>(upper.size());
  // The rest of the pseudo-header: a 32-bit length, three zero bytes and the protocol. Addresses
  // and tail have even sizes, so the payload, which may be odd, is summed last.
  const std::uint8_t tail[8] = {static_cast<std::uint8_t>(length >> 24),
                                static_cast<std::uint8_t>(length >> 16),
                                static_cast<std::uint8_t>(length >> 8),
                                static_cast<std::uint8_t>(length),
                                0,
                                0,
                                0,
                                next_header};
  std::uint32_t sum = checksum_add(0, source.bytes());
  sum = checksum_add(sum, destination.bytes());
  sum = checksum_add(sum, tail);
  return internet_checksum(upper, sum);
}

void Ipv6StreamSplitter::feed(ByteView chunk,
                              const std::function<void(ByteView packet)>& on_packet) {
  if (failed_) throw CodecError("IPv6 stream: framing already lost");
  try {
    // First finish the packet left over from earlier chunks.
    while (!partial_.empty() && !chunk.empty()) {
      // The packet's size is unknown until its header is complete, so the first goal is 40 bytes.
      // With 10 bytes held of a 90-byte packet, this round takes up to 30 and the next up to 50.
      std::size_t want =
          partial_.size() < kIpv6HeaderSize ? kIpv6HeaderSize : packet_size(partial_.data());
      std::size_t take = std::min(want - partial_.size(), chunk.size());
      put_bytes(partial_, chunk.first(take));
      chunk = chunk.subspan(take);
      // With the header just completed, the goal becomes the real size; otherwise the bare header
      // would be delivered as a packet. With an empty payload it stays 40 and the packet goes out
      // at once.
      if (partial_.size() == kIpv6HeaderSize) {
        want = packet_size(partial_.data());
      }
      if (partial_.size() == want) {
        Bytes packet;
        packet.swap(partial_);
        on_packet(packet);
      }
    }
    if (!partial_.empty()) return;
    // Then whole packets straight from the chunk.
    while (!chunk.empty()) {
      // Checked on the first byte, even when the rest of the header has not arrived, so whatever
      // is kept in partial_ has already passed.
      check_version(chunk[0]);
      if (chunk.size() < kIpv6HeaderSize) break;
      const std::size_t size = packet_size(chunk.data());
      if (chunk.size() < size) break;
      // The packet is a view into the chunk, so on_packet must copy what it wants to keep.
      on_packet(chunk.first(size));
      chunk = chunk.subspan(size);
    }
    put_bytes(partial_, chunk);
  } catch (const CodecError&) {
    // A CodecError thrown by on_packet lands here as well and also ends the splitter's use.
    failed_ = true;
    partial_.clear();
    throw;
  }
}

}  // namespace pexora::devtunnel
