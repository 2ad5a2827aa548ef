/*
 * Checks the XPC message codec in both directions: against published handshake bytes, through a
 * round trip of many value types, and with malformed input that must raise a CodecError. A message
 * is a 24-byte wrapper, optionally followed by a body header and one object. The hand-written
 * objects are put in a correct frame first, so that a refusal can be put down to the object and
 * not to the frame.
 */
#include "devtunnel/xpc.hpp"

#include <gtest/gtest.h>

#include "devtunnel/tests/codecs/hex.hpp"

namespace pexora::devtunnel {
namespace {

using testing::from_hex;

// A message around hand-written object bytes, with a correct wrapper and body header.
Bytes wrap(const Bytes& object) {
  Bytes out;
  put_u32le(out, 0x29B00B92);
  put_u32le(out, xpc_flags::kAlwaysSet);
  // The length counts the 8-byte body header and the object, but not the 24 bytes of the wrapper
  // itself.
  put_u64le(out, 8 + object.size());
  put_u64le(out, 0);
  put_u32le(out, 0x42133742);
  put_u32le(out, 5);
  put_bytes(out, object);
  return out;
}

TEST(Xpc, MatchesThePublishedHandshakeWrappers) {
  // The three wrappers of the service-discovery handshake, as hex literals in a public Rust RSD
  // client (XpcHandler::send_frames) and pinned by public Go tests as pymobiledevice3's bytes:
  // an empty dictionary with flags 0x1, then bodiless wrappers with flags 0x201 and 0x400001.
  const auto empty_dict = from_hex(
      "920bb029 01000000 1400000000000000 0000000000000000 42371342 05000000"
      "00f00000 04000000 00000000");
  // The empty dictionary takes 12 bytes: type, a length of 4 and a count of 0. With the 8-byte
  // body header that is 20, the 0x14 in the expected bytes.
  XpcMessage m{xpc_flags::kAlwaysSet, 0, XpcValue(XpcValue::Dictionary{})};
  EXPECT_EQ(encode_xpc_message(m), empty_dict);
  auto decoded = decode_xpc_message(empty_dict);
  EXPECT_EQ(decoded.flags, xpc_flags::kAlwaysSet);
  EXPECT_EQ(decoded.body, XpcValue(XpcValue::Dictionary{}));

  const auto control = from_hex("920bb029 01020000 0000000000000000 0000000000000000");
  EXPECT_EQ(encode_xpc_message({0x201, 0, std::nullopt}), control);
  // A length of 0 means that there is no body at all, which differs from a body holding an empty
  // dictionary.
  EXPECT_FALSE(decode_xpc_message(control).body);
  const auto init = from_hex("920bb029 01004000 0000000000000000 0000000000000000");
  EXPECT_EQ(
      encode_xpc_message({xpc_flags::kInitHandshake | xpc_flags::kAlwaysSet, 0, std::nullopt}),
      init);
}

TEST(Xpc, RoundTripsEveryTypeWithPadding) {
  XpcUuid uuid;
  // Sixteen different bytes, so that a swapped order would show.
  for (std::uint8_t i = 0; i < 16; ++i) uuid.bytes[i] = i;
  XpcValue body = XpcValue::Dictionary{
      {"MessageType", "Handshake"},
      {"k", nullptr},  // a one-byte key: three bytes of padding
      {"flag", true},
      {"negative", std::int64_t{-5}},
      {"MessagingProtocolVersion", std::uint64_t{7}},
      {"ratio", 0.25},
      {"when", XpcDate{1'700'000'000'000'000'000}},
      {"blob", XpcData{{1, 2, 3, 4, 5}}},
      {"UUID", uuid},
      {"empty", ""},
      {"list", XpcValue::Array{std::uint64_t{1}, "ab", XpcValue::Array{}}},
      {"Services", XpcValue::Dictionary{{"com.apple.instruments.dtservicehub",
                                         XpcValue::Dictionary{{"Port", "49152"}}}}},
  };
  XpcMessage m{xpc_flags::kAlwaysSet | xpc_flags::kDataPresent | xpc_flags::kWantsReply, 42, body};
  auto bytes = encode_xpc_message(m);
  EXPECT_EQ(bytes.size() % 4, 0u);
  // The size read from the wrapper covers the whole encoded message, wrapper included.
  EXPECT_EQ(xpc_message_size(bytes), bytes.size());
  auto back = decode_xpc_message(bytes);
  EXPECT_EQ(back.flags, m.flags);
  EXPECT_EQ(back.message_id, 42u);
  ASSERT_TRUE(back.body);
  EXPECT_EQ(*back.body, body);
  const auto* port =
      back.body->find("Services")->find("com.apple.instruments.dtservicehub")->find("Port");
  // The lookup goes three dictionaries deep and ends in a pointer, checked here before it is read.
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(*port, XpcValue("49152"));
}

TEST(Xpc, SizeNeedsTheWholeWrapper) {
  auto bytes = encode_xpc_message({xpc_flags::kAlwaysSet, 1, XpcValue(std::uint64_t{1})});
  // Too few bytes are not an error but an empty result: 2 bytes do not fill the magic, and 23 are
  // one short of the wrapper.
  EXPECT_FALSE(xpc_message_size(ByteView(bytes).first(2)));
  EXPECT_FALSE(xpc_message_size(ByteView(bytes).first(23)));
  // A wrong magic is refused as soon as its four bytes are there, without waiting for the rest of
  // the wrapper.
  EXPECT_THROW(xpc_message_size(from_hex("920bb02a")), CodecError);
}

TEST(Xpc, RefusesMalformedMessages) {
  auto good =
      encode_xpc_message({xpc_flags::kAlwaysSet, 0, XpcValue::Dictionary{{"key", "value"}}});
  // Each patch changes one byte of a valid message. The body follows the 24-byte wrapper, so its
  // magic starts at 24 and its version at 28.
  auto patched = [&](std::size_t at, std::uint8_t byte) {
    auto b = good;
    b.at(at) = byte;
    return b;
  };
  Bytes oversized = good;
  // The length starts at byte 8 and is little-endian, so byte 11 counts in steps of 2^24, which is
  // 16 MiB.
  oversized[8 + 3] = 0x01;  // body length 16 MiB and more
  Bytes longer = good;
  longer[8] = static_cast<std::uint8_t>(longer[8] + 4);  // announces more than is there
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes deep;
  // Writes kXpcMaxDepth + 2 arrays, each holding the next, with correct lengths so that the depth
  // is what gets refused. An array takes 12 bytes and its length leaves out the first 8: the
  // innermost gets 12 - 4 = 8, for its count and the 4-byte object below, and the one around it 24
  // - 4 = 20.
  for (int i = 0; i < kXpcMaxDepth + 2; ++i) {
    put_u32le(deep, 0xE000);
    put_u32le(deep, static_cast<std::uint32_t>((kXpcMaxDepth + 2 - i) * 12 - 4));
    put_u32le(deep, 1);
  }
  put_u32le(deep, 0x1000);
  const struct {
    const char* name;
    Bytes message;
  } cases[] = {
      {"bad wrapper magic", patched(0, 0x93)},
      {"bad body magic", patched(24, 0x43)},
      {"wrong version", patched(28, 4)},
      {"truncated wrapper", Bytes(good.begin(), good.begin() + 20)},
      {"body shorter than announced", longer},
      {"oversized body length", oversized},
      {"trailing bytes", trailing},
      // Objects written by hand:
      {"unknown type", wrap(from_hex("00600000"))},
      {"string without NUL", wrap(from_hex("00900000 04000000 61626364"))},
      {"string past the end", wrap(from_hex("00900000 ff000000 61620000"))},
      {"empty string length", wrap(from_hex("00900000 00000000"))},
      {"data past the end", wrap(from_hex("00800000 08000000 01020304"))},
      {"uuid truncated", wrap(from_hex("00a00000 00010203"))},
      {"dictionary length past the end", wrap(from_hex("00f00000 40000000 00000000"))},
      {"dictionary count beyond its data", wrap(from_hex("00f00000 04000000 ffffff7f"))},
      {"key without NUL", wrap(from_hex("00f00000 0c000000 01000000 61626364 65666768"))},
      {"value outside its dictionary",
       wrap(from_hex("00f00000 08000000 01000000 61000000 00100000"))},
      {"array count beyond its data", wrap(from_hex("00e00000 08000000 02000000 00100000"))},
      {"nested too deeply", wrap(deep)},
      {"int64 truncated", wrap(from_hex("00300000 01000000"))},
  };
  for (const auto& c : cases) {
    // The name is added to the failure text, since the cases share this one line.
    EXPECT_THROW(decode_xpc_message(c.message), CodecError) << c.name;
  }
  // The hand-written frame itself is sound: the same wrapper with a valid object decodes.
  EXPECT_NO_THROW(
      decode_xpc_message(wrap(from_hex("00f00000 0c000000 01000000 61000000 00100000"))));
}

}  // namespace
}  // namespace pexora::devtunnel
