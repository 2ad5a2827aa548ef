// The tunnel's packet stream as our IPv6/TCP reads it: the splitter cuts the stream into packets
// (fed in chunks whose sizes the first input byte picks), then each packet's IPv6 header and
// TCP segment are read and checksummed. Views never leave the bytes they were cut from.
#include "devtunnel/ipv6.hpp"
#include "devtunnel/tcp_segment.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace pexora::devtunnel;

bool inside(ByteView part, ByteView whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void read_packet(ByteView packet) {
  PEXORA_FUZZ_CHECK(packet.size() >= kIpv6HeaderSize && packet.size() <= kIpv6MaxPacketSize);
  auto ip = parse_ipv6(packet);
  if (!ip) return;
  PEXORA_FUZZ_CHECK(inside(ip->payload, packet));
  upper_layer_checksum(ip->source, ip->destination, ip->next_header, ip->payload);
  if (ip->next_header != kIpProtocolTcp) return;
  auto segment = tcp::parse_segment(ip->payload);
  if (!segment) return;
  PEXORA_FUZZ_CHECK(inside(segment->data, ip->payload));
  PEXORA_FUZZ_CHECK(ip->payload.size() - segment->data.size() >= tcp::kTcpHeaderSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] == 0 ? size : data[0];
  ByteView stream(data + 1, size - 1);
  Ipv6StreamSplitter splitter;
  try {
    while (!stream.empty()) {
      const ByteView piece = stream.first(std::min(chunk, stream.size()));
      splitter.feed(piece, read_packet);
      stream = stream.subspan(piece.size());
    }
  } catch (const CodecError&) {
  }
  PEXORA_FUZZ_CHECK(splitter.buffered() < kIpv6MaxPacketSize);
  return 0;
}
