#include "devtunnel/ipv6.hpp"

#include <gtest/gtest.h>

#include "devtunnel/tests/codecs/hex.hpp"

namespace pexora::devtunnel {
namespace {

using testing::from_hex;

// A TCP SYN as the Linux 6.18 kernel sent it out of a TUN device (captured while connecting
// from fd6e:9c2a:1b3d::1 to [fd6e:9c2a:1b3d::2]:62078); its TCP checksum is 0x38ca.
const char* const kKernelSyn =
    "6008ae3000280640fd6e9c2a1b3d00000000000000000001fd6e9c2a1b3d00000000000000000002"
    "cb48f27eddefdf6200000000a002fd2038ca0000020405a00402080a96389723000000000103030a";

Bytes packet_with_payload(std::size_t size, std::uint8_t fill) {
  Bytes packet;
  put_ipv6_header(packet, Ipv6Address::parse("fd00::1"), Ipv6Address::parse("fd00::2"),
                  kIpProtocolTcp, size);
  packet.insert(packet.end(), size, fill);
  return packet;
}

TEST(Ipv6Address, ParsesAndPrintsAndRefusesOtherText) {
  EXPECT_EQ(Ipv6Address::parse("fd58:8c92:8961:0::2").to_string(), "fd58:8c92:8961::2");
  EXPECT_EQ(Ipv6Address::parse("::").to_string(), "::");
  EXPECT_EQ(Ipv6Address::parse("fd00::1"), Ipv6Address::parse("fd00:0::0:1"));
  for (const char* bad : {"", "10.0.0.1", "fd00::1/64", "fd00:::1", "fd00::1 "}) {
    EXPECT_THROW(Ipv6Address::parse(bad), CodecError) << bad;
  }
}

TEST(Ipv6Checksum, MatchesTheRfc1071ExampleAndAKernelSegment) {
  // RFC 1071 section 3: the one's complement sum of these bytes is 0xddf2.
  EXPECT_EQ(internet_checksum(from_hex("00 01 f2 03 f4 f5 f6 f7")), 0xFFFF - 0xddf2);

  Bytes syn = from_hex(kKernelSyn);
  auto packet = parse_ipv6(syn);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->next_header, kIpProtocolTcp);
  EXPECT_EQ(packet->source.to_string(), "fd6e:9c2a:1b3d::1");
  EXPECT_EQ(packet->payload.size(), 40u);
  // Over a segment carrying its checksum the result is 0; with the field zeroed it is the sum.
  EXPECT_EQ(upper_layer_checksum(packet->source, packet->destination, 6, packet->payload), 0);
  Bytes tcp(packet->payload.begin(), packet->payload.end());
  tcp[16] = tcp[17] = 0;
  EXPECT_EQ(upper_layer_checksum(packet->source, packet->destination, 6, tcp), 0x38ca);
  // A flipped bit anywhere, the pseudo-header included, shows.
  tcp = Bytes(packet->payload.begin(), packet->payload.end());
  tcp[25] ^= 0x10;
  EXPECT_NE(upper_layer_checksum(packet->source, packet->destination, 6, tcp), 0);
  EXPECT_NE(upper_layer_checksum(packet->destination, packet->destination, 6, packet->payload), 0);
}

TEST(Ipv6Parse, RefusesPacketsThatAreNotWholeIpv6) {
  Bytes good = packet_with_payload(10, 0xAB);
  ASSERT_TRUE(parse_ipv6(good));
  Bytes version4 = good;
  version4[0] = 0x45;
  Bytes cut(good.begin(), good.end() - 1);
  Bytes header_only(good.begin(), good.begin() + 39);
  for (const Bytes& bad : {version4, cut, header_only, Bytes{}}) {
    EXPECT_FALSE(parse_ipv6(bad));
  }
  // Bytes beyond the payload length are not part of the packet.
  Bytes padded = good;
  padded.push_back(0);
  EXPECT_EQ(parse_ipv6(padded)->payload.size(), 10u);
}

struct Collected {
  std::vector<Bytes> packets;
  std::function<void(ByteView)> sink() {
    return [this](ByteView p) { packets.emplace_back(p.begin(), p.end()); };
  }
};

TEST(Ipv6StreamSplitter, YieldsWholePacketsHoweverTheStreamIsCut) {
  const std::vector<Bytes> sent = {packet_with_payload(0, 0), packet_with_payload(5, 1),
                                   packet_with_payload(300, 2), packet_with_payload(0xFFFF, 3)};
  Bytes stream;
  for (const auto& p : sent) stream.insert(stream.end(), p.begin(), p.end());

  {  // coalesced: everything in one chunk
    Ipv6StreamSplitter splitter;
    Collected got;
    splitter.feed(stream, got.sink());
    EXPECT_EQ(got.packets, sent);
    EXPECT_EQ(splitter.buffered(), 0u);
  }
  // split in two at every byte of the first three packets, and across the large one's header
  for (std::size_t cut = 0; cut <= 425 + 50; ++cut) {
    Ipv6StreamSplitter splitter;
    Collected got;
    splitter.feed(ByteView(stream).first(cut), got.sink());
    splitter.feed(ByteView(stream).subspan(cut), got.sink());
    ASSERT_EQ(got.packets, sent) << "cut at " << cut;
  }
  {  // a byte at a time
    Ipv6StreamSplitter splitter;
    Collected got;
    for (std::uint8_t byte : stream) splitter.feed(ByteView(&byte, 1), got.sink());
    EXPECT_EQ(got.packets, sent);
  }
}

TEST(Ipv6StreamSplitter, HoldsATruncatedPacketBack) {
  Bytes stream = packet_with_payload(5, 1);
  Bytes second = packet_with_payload(20, 2);
  stream.insert(stream.end(), second.begin(), second.end() - 3);
  Ipv6StreamSplitter splitter;
  Collected got;
  splitter.feed(stream, got.sink());
  EXPECT_EQ(got.packets.size(), 1u);
  EXPECT_EQ(splitter.buffered(), 57u);
  splitter.feed(ByteView(second).last(3), got.sink());
  ASSERT_EQ(got.packets.size(), 2u);
  EXPECT_EQ(got.packets[1], second);
}

TEST(Ipv6StreamSplitter, AWrongVersionLosesTheFramingForGood) {
  struct Case {
    const char* name;
    Bytes stream;
    std::size_t delivered_before;
  };
  Bytes good = packet_with_payload(4, 9);
  Bytes v4 = from_hex("45000014");
  Bytes good_then_v4 = good;
  good_then_v4.insert(good_then_v4.end(), v4.begin(), v4.end());
  Bytes garbage_length = good;  // a payload length that runs into the next "header"
  garbage_length[5] = 2;
  garbage_length.insert(garbage_length.end(), good.begin(), good.end());
  garbage_length.insert(garbage_length.end(), 40, 0x00);
  const Case cases[] = {
      {"IPv4 first", v4, 0},
      {"IPv4 after a packet", good_then_v4, 1},
      {"a wrong length makes the next header garbage", garbage_length, 1},
  };
  for (const Case& c : cases) {
    Ipv6StreamSplitter splitter;
    Collected got;
    EXPECT_THROW(splitter.feed(c.stream, got.sink()), CodecError) << c.name;
    EXPECT_EQ(got.packets.size(), c.delivered_before) << c.name;
    EXPECT_THROW(splitter.feed(good, got.sink()), CodecError) << c.name;
  }
  // A wrong version is seen from its first byte, before the rest of the header arrives.
  Ipv6StreamSplitter splitter;
  Collected got;
  splitter.feed(ByteView(good).first(10), got.sink());
  Bytes rest(good.begin() + 10, good.end());
  rest.push_back(0x45);
  EXPECT_THROW(splitter.feed(rest, got.sink()), CodecError);
  EXPECT_EQ(got.packets.size(), 1u);
}

}  // namespace
}  // namespace pexora::devtunnel
