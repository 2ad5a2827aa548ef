/*
 * Checks the CDTunnel codec against bodies used by public clients and against broken frames.
 * frame_of builds the expected bytes without the encoder, so encoder and decoder are each compared
 * with something independent. The published response is the valid sample: one test decodes it and
 * encodes it again, and the refusal cases are mostly copies of it with a single thing changed.
 */
#include "devtunnel/cdtunnel.hpp"

#include <gtest/gtest.h>

#include <string>

#include "devtunnel/tests/codecs/captures.hpp"
#include "devtunnel/tests/codecs/hex.hpp"

namespace pexora::devtunnel {
namespace {

using testing::concat;
using testing::from_hex;

// Takes the length apart from the body so that a frame can announce a size its body does not have.
// The length goes out high byte first: 44 becomes 00 2c.
Bytes frame_of(std::string_view body, std::size_t length) {
  Bytes out(kCdtunnelMagic.begin(), kCdtunnelMagic.end());
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
Bytes frame_of(std::string_view body) {
  return frame_of(body, body.size());
}

constexpr std::string_view kPublishedResponse = testing::kPublishedCdtunnelResponse;

TEST(CdTunnel, RequestMatchesPublishedClients) {
  // go-ios ios/tunnel/tunnel.go (exchangeCoreTunnelParameters) sends exactly this body for mtu
  // 1280; its "CDTunnel\0" + one length byte equals our 16-bit big-endian length below 256.
  constexpr std::string_view go_ios_body = R"({"type":"clientHandshakeRequest","mtu":1280})";
  EXPECT_EQ(encode_cdtunnel_request(1280), frame_of(go_ios_body));

  // pymobiledevice3 remote/tunnel_service.py sends json.dumps output with spaces, framed as
  // b'CDTunnel\x000{"type": "clientHandshakeRequest", "mtu": 16000}' (length 0x0030).
  auto pmd3 = concat("CDTunnel", testing::from_hex("0030"));
  const std::string pmd3_body = R"({"type": "clientHandshakeRequest", "mtu": 16000})";
  pmd3.insert(pmd3.end(), pmd3_body.begin(), pmd3_body.end());
  // The spaces after colons and commas make this body differ from our encoder's, so the decoder
  // has to read it as JSON rather than match fixed text.
  EXPECT_EQ(decode_cdtunnel_request(pmd3), 16000u);
}

TEST(CdTunnel, DecodesThePublishedResponseAndRoundTrips) {
  auto p = decode_cdtunnel_response(frame_of(kPublishedResponse));
  EXPECT_EQ(p.client_address, "fd58:8c92:8961::2");
  EXPECT_EQ(p.client_netmask, "ffff:ffff:ffff:ffff::");
  EXPECT_EQ(p.client_mtu, 1280u);
  EXPECT_EQ(p.server_address, "fd58:8c92:8961::1");
  EXPECT_EQ(p.server_rsd_port, 56307);
  // Our own encoder writes the same keys in the same order.
  EXPECT_EQ(encode_cdtunnel_response(p), frame_of(kPublishedResponse));
}

TEST(CdTunnel, FrameSizeWaitsForTheHeaderAndChecksEarly) {
  auto frame = encode_cdtunnel_request(1500);
  EXPECT_FALSE(cdtunnel_frame_size(ByteView(frame).first(3)));
  EXPECT_FALSE(cdtunnel_frame_size(ByteView(frame).first(9)));
  // Ten bytes are the 8-byte magic and the 2-byte length, enough to know the size of the whole
  // frame before its body has arrived.
  EXPECT_EQ(cdtunnel_frame_size(ByteView(frame).first(10)), frame.size());
  EXPECT_THROW(cdtunnel_frame_size(as_bytes("CDX")),
               CodecError);  // wrong before the header is whole
}

TEST(CdTunnel, RefusesMalformedFrames) {
  // Swaps the first occurrence of `from` and frames the result with its new length, so only the
  // JSON content is at fault. `from` must occur in the body, as replace throws std::out_of_range
  // otherwise.
  auto with = [](std::string from, std::string to) {
    std::string body(kPublishedResponse);
    body.replace(body.find(from), from.size(), to);
    return frame_of(body);
  };
  auto truncated = frame_of(kPublishedResponse);
  truncated.pop_back();
  auto trailing = frame_of(kPublishedResponse);
  trailing.push_back(0x60);
  auto bad_magic = frame_of(kPublishedResponse);
  // Changes the last letter of the magic, so a decoder comparing only a prefix would fail this
  // case.
  bad_magic[7] = 'x';
  const struct {
    const char* name;
    Bytes frame;
  } cases[] = {
      {"bad magic", bad_magic},
      {"header only", concat("CDTunnel", testing::from_hex("00"))},
      {"truncated body", truncated},
      {"trailing bytes", trailing},
      {"oversized length", frame_of("{}", kCdtunnelMaxBody + 1)},
      {"not json", frame_of("{\"serverAddress\":")},
      {"json array", frame_of("[]")},
      {"wrong type", with("serverHandshakeResponse", "clientHandshakeRequest")},
      {"missing client parameters", with("clientParameters", "client")},
      {"ipv4 server", with("fd58:8c92:8961::1", "10.0.0.1")},
      {"address not text", with("\"fd58:8c92:8961::2\"", "7")},
      {"mtu too small", with("1280", "1279")},
      {"mtu negative", with("1280", "-1")},
      {"port zero", with("56307", "0")},
      {"port too large", with("56307", "65536")},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(decode_cdtunnel_response(c.frame), CodecError) << c.name;
  }
  // The encoder keeps the same lower bound as the decoder: 1279 is refused, while 1280 passes in
  // the tests above.
  EXPECT_THROW(encode_cdtunnel_request(1279), CodecError);
}

}  // namespace
}  // namespace pexora::devtunnel
