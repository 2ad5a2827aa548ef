/*
 * Checks the DTX codec against bytes and lengths from a public log, then against messages it
 * encodes itself. A whole message is decoded in two steps, header first and body second, because
 * the header tells how many body bytes follow it. Split messages go through a reassembler that
 * keeps state between calls, so the order of the calls in that test matters. The refusal tests
 * start from input that decodes, then damage or cut a copy of it and expect a CodecError.
 */
#include "devtunnel/dtx.hpp"

#include <gtest/gtest.h>

#include "devtunnel/keyed_archive.hpp"
#include "devtunnel/tests/codecs/captures.hpp"
#include "devtunnel/tests/codecs/hex.hpp"

namespace pexora::devtunnel {
namespace {

using testing::from_hex;

const Bytes kPublishedReply = testing::published_dtx_reply();

// Takes exactly one unfragmented message: header and announced body must add up to the buffer, so
// stray bytes at either end of the count show up as a failed expectation before the body is
// decoded.
DtxMessage decode_whole(const Bytes& wire) {
  auto header = decode_dtx_header(wire);
  EXPECT_EQ(wire.size(), header.header_size + header.body_size());
  return decode_dtx_message(header, ByteView(wire).subspan(header.header_size));
}

TEST(Dtx, DecodesThePublishedReply) {
  ASSERT_EQ(kPublishedReply.size(), 187u);
  auto header = decode_dtx_header(kPublishedReply);
  EXPECT_EQ(header.fragment_index, 0);
  EXPECT_EQ(header.fragment_count, 1);
  // 0x9b is 155, and with the 32 header bytes that gives the 187 bytes of the whole reply.
  EXPECT_EQ(header.length, 0x9bu);
  auto m = decode_whole(kPublishedReply);
  EXPECT_EQ(m.identifier, 4u);
  EXPECT_EQ(m.conversation_index, 1u);
  EXPECT_EQ(m.channel_code, 1);
  EXPECT_FALSE(m.expects_reply);
  EXPECT_EQ(m.type, DtxMessageType::object);
  EXPECT_TRUE(m.aux.empty());
  EXPECT_EQ(unarchive(m.payload), ArchiveValue(std::int64_t{22}));
}

TEST(Dtx, EncodesTheLengthsOfThePublishedInvocation) {
  // The same write-up logs an outgoing invocation (id 3, channel 1, expects reply) with one
  // 139-byte archived argument and a 187-byte selector archive: "len:370", "aux_len:167",
  // "payload_len:354", aux header "code:496 val2:0 aux_content_len:151 val3:0".
  DtxMessage m;
  m.identifier = 3;
  m.channel_code = 1;
  m.expects_reply = true;
  // The expected lengths follow from these sizes. One buffer item takes 4 (null key) + 4 (tag) + 4
  // (length) + 139 = 151 bytes; the 16-byte aux header makes it 167; the 187-byte payload makes it
  // 354; the 16 bytes in front of the aux part make it 370.
  m.aux = {DtxBuffer{Bytes(139, 0xAB)}};
  m.payload = Bytes(187, 0xCD);
  auto wire = encode_dtx_message(m);
  ByteReader in(wire, "test");
  // The reads below consume the wire in order, so one field of the wrong width would shift and
  // fail those after it.
  EXPECT_EQ(in.u32le(), 0x1F3D5B79u);
  EXPECT_EQ(in.u32le(), 32u);
  EXPECT_EQ(in.u16le(), 0);
  EXPECT_EQ(in.u16le(), 1);
  EXPECT_EQ(in.u32le(), 370u);
  EXPECT_EQ(in.u32le(), 3u);
  EXPECT_EQ(in.u32le(), 0u);
  EXPECT_EQ(in.u32le(), 1u);
  EXPECT_EQ(in.u32le(), 1u);
  EXPECT_EQ(in.u32le(), 2u);  // dispatch
  EXPECT_EQ(in.u32le(), 167u);
  EXPECT_EQ(in.u64le(), 354u);
  EXPECT_EQ(in.u32le(), 496u);
  EXPECT_EQ(in.u32le(), 0u);
  EXPECT_EQ(in.u32le(), 151u);
  EXPECT_EQ(in.u32le(), 0u);
  EXPECT_EQ(in.u32le(), 0x0Au);  // null key
  EXPECT_EQ(in.u32le(), 0x02u);  // buffer
  EXPECT_EQ(in.u32le(), 139u);
  EXPECT_EQ(wire.size(), 32u + 370u);
}

TEST(Dtx, RoundTripsEveryAuxiliaryType) {
  DtxMessage m;
  m.identifier = 9;
  m.conversation_index = 2;
  m.channel_code = -3;
  m.type = DtxMessageType::data;
  // One item of each alternative used here: null, string, buffer, unsigned 32-bit, signed 64-bit
  // and double. The negative values here and in the channel code show that the sign survives.
  m.aux = {nullptr,          std::string("text"), DtxBuffer{{1, 2, 3}},
           std::uint32_t{7}, std::int64_t{-8},    1.5};
  m.payload = {9, 9};
  auto back = decode_whole(encode_dtx_message(m));
  EXPECT_EQ(back.identifier, 9u);
  EXPECT_EQ(back.conversation_index, 2u);
  EXPECT_EQ(back.channel_code, -3);
  EXPECT_EQ(back.type, DtxMessageType::data);
  EXPECT_EQ(back.aux, m.aux);
  EXPECT_EQ(back.payload, m.payload);

  // The acknowledgement of a message that expects a reply: 48 bytes, next conversation index.
  auto ack = decode_whole(encode_dtx_message(dtx_ack(back)));
  // With neither aux nor payload, a message is the 32-byte header plus the 16 bytes that hold type
  // and lengths.
  EXPECT_EQ(encode_dtx_message(dtx_ack(back)).size(), 48u);
  EXPECT_EQ(ack.identifier, 9u);
  EXPECT_EQ(ack.conversation_index, 3u);
  EXPECT_EQ(ack.channel_code, -3);
  EXPECT_EQ(ack.type, DtxMessageType::ok);
  EXPECT_FALSE(ack.expects_reply);
  EXPECT_TRUE(ack.aux.empty() && ack.payload.empty());
}

// Builds the 32-byte header of one fragment by hand (identifier 5, conversation 0, channel 1, no
// reply), so that a test can announce an index, count or length that the encoder would not
// produce.
Bytes header_bytes(std::uint16_t index, std::uint16_t count, std::uint32_t length) {
  Bytes h;
  put_u32le(h, 0x1F3D5B79);
  put_u32le(h, 32);
  put_le(h, index, 2);
  put_le(h, count, 2);
  put_u32le(h, length);
  put_u32le(h, 5);
  put_u32le(h, 0);
  put_u32le(h, 1);
  put_u32le(h, 0);
  return h;
}

TEST(Dtx, ReassemblesFragments) {
  DtxMessage m;
  m.payload = Bytes(1000, 0x11);
  auto wire = encode_dtx_message(m);
  const Bytes body(wire.begin() + 32, wire.end());
  const auto total = static_cast<std::uint32_t>(body.size());
  DtxReassembler r;
  // Fragment 0 of several carries no body and announces the total, here 16 + 1000 = 1016 bytes.
  // Fragments 1 and 2 then bring 600 and 416 bytes, and the body is handed out with the last one.
  EXPECT_FALSE(r.add(decode_dtx_header(header_bytes(0, 3, total)), {}));
  EXPECT_FALSE(r.add(decode_dtx_header(header_bytes(1, 3, 600)), ByteView(body).first(600)));
  auto whole =
      r.add(decode_dtx_header(header_bytes(2, 3, total - 600)), ByteView(body).subspan(600));
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, body);

  // Out of order, overlong and short sequences are refused, and forgotten.
  EXPECT_THROW(r.add(decode_dtx_header(header_bytes(1, 3, 10)), Bytes(10)), CodecError);
  // A new fragment 0 is accepted right after a refusal. Each sequence here announces 10 bytes; the
  // first then gets 11, the second ends with 9.
  r.add(decode_dtx_header(header_bytes(0, 2, 10)), {});
  EXPECT_THROW(r.add(decode_dtx_header(header_bytes(1, 2, 11)), Bytes(11)), CodecError);
  r.add(decode_dtx_header(header_bytes(0, 2, 10)), {});
  EXPECT_THROW(r.add(decode_dtx_header(header_bytes(1, 2, 9)), Bytes(9)), CodecError);
  // A lone fragment is checked as well: 9 bytes where its own header says 10.
  EXPECT_THROW(r.add(decode_dtx_header(header_bytes(0, 1, 10)), Bytes(9)), CodecError);
}

TEST(Dtx, RefusesMalformedHeaders) {
  // Header numbers are little-endian, so the offset picks the size of the change: 0x10 at byte 5
  // turns the header size 32 into 4128, and 0x10 at byte 14 adds 1 MiB to the length.
  auto patched = [](std::size_t at, std::uint8_t byte) {
    auto b = kPublishedReply;
    b[at] = byte;
    return b;
  };
  const struct {
    const char* name;
    Bytes header;
  } cases[] = {
      {"bad magic", patched(0, 0x78)},
      {"header size too small", patched(4, 16)},
      {"header size too large", patched(5, 0x10)},
      {"no fragments", patched(10, 0)},
      {"index beyond count", patched(8, 1)},
      {"fragment too long", patched(14, 0x10)},
      {"truncated", Bytes(kPublishedReply.begin(), kPublishedReply.begin() + 31)},
  };
  for (const auto& c : cases) EXPECT_THROW(decode_dtx_header(c.header), CodecError) << c.name;
}

TEST(Dtx, RefusesMalformedBodies) {
  DtxMessage m;
  // The string item takes 4 + 4 + 4 + 2 = 14 bytes, so the aux part is 30 and the total 34. The
  // patches below contradict these numbers, for example an aux length of 127, or of 8, which is
  // less than the aux header itself.
  m.aux = {std::string("ab")};
  m.payload = {1, 2, 3, 4};
  const auto wire = encode_dtx_message(m);
  const auto header = decode_dtx_header(wire);
  const Bytes body(wire.begin() + 32, wire.end());
  // body: [0] type, [4] aux length, [8] total, [16] aux header (size hint, 0, items size, 0),
  // [32] null key tag, [36] string tag, [40] string length, [44] "ab", then the payload.
  auto patched = [&](std::size_t at, std::uint8_t byte) {
    auto b = body;
    b.at(at) = byte;
    return b;
  };
  const struct {
    const char* name;
    Bytes body;
  } cases[] = {
      {"unknown type", patched(0, 9)},
      {"compressed", patched(0, 7)},
      {"total disagrees", patched(8, 0xFF)},
      {"aux longer than total", patched(4, 0x7F)},
      {"aux header truncated", patched(4, 8)},
      {"aux items size disagrees", patched(24, 0x30)},
      {"unknown aux tag", patched(36, 0x05)},
      {"keyed aux", patched(32, 0x03)},
      {"aux string past its end", patched(40, 0x40)},
      {"empty", Bytes{}},
  };
  for (const auto& c : cases)
    EXPECT_THROW(decode_dtx_message(header, c.body), CodecError) << c.name;
  // The undamaged body decodes with the same header, so the refusals above come from the patches.
  EXPECT_NO_THROW(decode_dtx_message(header, body));
}

}  // namespace
}  // namespace pexora::devtunnel
