// IPv6 as the developer tunnel carries it: addresses, the fixed 40-byte header (no extension
// headers), the internet checksum with the IPv6 pseudo-header, and the splitting of the tunnel's
// byte stream into whole packets.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "devtunnel/byte_io.hpp"

namespace pexora::devtunnel {

class Ipv6Address {
 public:
  Ipv6Address() = default;  // ::
  explicit Ipv6Address(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
  // Throws CodecError for text that is not an IPv6 address.
  static Ipv6Address parse(std::string_view text);
  std::string to_string() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  auto operator<=>(const Ipv6Address&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

inline constexpr std::size_t kIpv6HeaderSize = 40;
inline constexpr std::size_t kIpv6MaxPacketSize = kIpv6HeaderSize + 0xFFFF;
inline constexpr std::uint8_t kIpProtocolTcp = 6;

struct Ipv6Packet {
  Ipv6Address source;
  Ipv6Address destination;
  std::uint8_t next_header = 0;
  std::uint8_t hop_limit = 0;
  ByteView payload;  // a view into the parsed packet
};

// The header and payload of one packet; nullopt when it is not a well-formed IPv6 packet (too
// short, version not 6, payload length beyond the data). Bytes after the payload are ignored.
std::optional<Ipv6Packet> parse_ipv6(ByteView packet);

// Appends a header for `payload_size` bytes of `next_header` payload (hop limit 64).
void put_ipv6_header(Bytes& out, const Ipv6Address& source, const Ipv6Address& destination,
                     std::uint8_t next_header, std::size_t payload_size);

// The 16-bit one's complement sum of `data` added to `sum` (not yet folded or complemented), for
// summing a checksum over several pieces; every piece but the last must have an even size.
std::uint32_t checksum_add(std::uint32_t sum, ByteView data);
// The internet checksum (RFC 1071) of `data`: the complement of the folded one's complement sum.
std::uint16_t internet_checksum(ByteView data, std::uint32_t sum = 0);
// The checksum of an upper-layer packet (TCP, UDP) including the IPv6 pseudo-header. Computed
// over a packet whose checksum field holds its checksum, it is 0.
std::uint16_t upper_layer_checksum(const Ipv6Address& source, const Ipv6Address& destination,
                                   std::uint8_t next_header, ByteView upper);

// Cuts the tunnel's byte stream into whole IPv6 packets: chunks may hold several packets or end
// in the middle of one; the rest is kept until the next chunk.
class Ipv6StreamSplitter {
 public:
  // Calls `on_packet` for each packet completed by `chunk`, in order. Throws CodecError when a
  // header's version is not 6; the splitter then stays failed (the stream has lost its framing).
  void feed(ByteView chunk, const std::function<void(ByteView packet)>& on_packet);
  // Bytes of an unfinished packet held back.
  std::size_t buffered() const { return partial_.size(); }

 private:
  Bytes partial_;
  bool failed_ = false;
};

}  // namespace pexora::devtunnel
