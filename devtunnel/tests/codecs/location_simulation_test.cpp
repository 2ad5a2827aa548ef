/*
 * Checks the messages that drive location simulation: the capabilities announcement, the channel
 * request, and the set and stop calls. Each message built by the code is encoded to wire bytes and
 * decoded again before it is examined, so the expectations hold for what a peer would read. The
 * announcement is also compared with a captured one, by bytes in the fragment header and by
 * archive entries in the body. Arguments that travel as keyed archives are unpacked before
 * comparison.
 */
#include "devtunnel/location_simulation.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <memory>

#include "devtunnel/keyed_archive.hpp"
#include "devtunnel/tests/codecs/hex.hpp"

namespace pexora::devtunnel {
namespace {

// Decodes a buffer that holds exactly one unfragmented message; the size check catches a capture
// or an encoding with missing or extra bytes.
DtxMessage through_the_wire_bytes(const Bytes& wire) {
  auto header = decode_dtx_header(wire);
  EXPECT_EQ(wire.size(), header.header_size + header.body_size());
  return decode_dtx_message(header, ByteView(wire).subspan(header.header_size));
}

// Goes through real bytes rather than looking at the built message, so the encoder and the decoder
// both take part in each test that uses it.
DtxMessage through_the_wire(const DtxMessage& m) {
  return through_the_wire_bytes(encode_dtx_message(m));
}

// Expects an archived argument: std::get throws when the item is a bare primitive, which fails the
// test, so this also checks how the argument was sent.
ArchiveValue archived(const DtxAuxValue& value) {
  return unarchive(std::get<DtxBuffer>(value).bytes);
}

// The first message Xcode sent on a connection to testmanagerd, from go-ios's capture
// ios/dtx_codec/fixtures/conn-out2.dump (its first 644 bytes): _notifyOfPublishedCapabilities:
// with {"com.apple.private.DTXBlockCompression": 2, "com.apple.private.DTXConnection": 1}.
const Bytes kXcodeCapabilities = testing::from_hex(R"(
  79 5b 3d 1f 20 00 00 00 00 00 01 00 64 02 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
  02 00 00 00 a9 01 00 00 54 02 00 00 00 00 00 00 f0 01 00 00 00 00 00 00 99 01 00 00 00 00 00 00
  0a 00 00 00 02 00 00 00 8d 01 00 00 62 70 6c 69 73 74 30 30 d4 01 02 03 04 05 06 07 0a 58 24 76
  65 72 73 69 6f 6e 59 24 61 72 63 68 69 76 65 72 54 24 74 6f 70 58 24 6f 62 6a 65 63 74 73 12 00
  01 86 a0 5f 10 0f 4e 53 4b 65 79 65 64 41 72 63 68 69 76 65 72 d1 08 09 54 72 6f 6f 74 80 01 a7
  0b 0c 17 18 19 1a 1b 55 24 6e 75 6c 6c d3 0d 0e 0f 10 13 16 57 4e 53 2e 6b 65 79 73 5a 4e 53 2e
  6f 62 6a 65 63 74 73 56 24 63 6c 61 73 73 a2 11 12 80 02 80 03 a2 14 15 80 04 80 05 80 06 5f 10
  25 63 6f 6d 2e 61 70 70 6c 65 2e 70 72 69 76 61 74 65 2e 44 54 58 42 6c 6f 63 6b 43 6f 6d 70 72
  65 73 73 69 6f 6e 5f 10 1f 63 6f 6d 2e 61 70 70 6c 65 2e 70 72 69 76 61 74 65 2e 44 54 58 43 6f
  6e 6e 65 63 74 69 6f 6e 10 02 10 01 d2 1c 1d 1e 1f 5a 24 63 6c 61 73 73 6e 61 6d 65 58 24 63 6c
  61 73 73 65 73 5f 10 13 4e 53 4d 75 74 61 62 6c 65 44 69 63 74 69 6f 6e 61 72 79 a3 1e 20 21 5c
  4e 53 44 69 63 74 69 6f 6e 61 72 79 58 4e 53 4f 62 6a 65 63 74 00 08 00 11 00 1a 00 24 00 29 00
  32 00 37 00 49 00 4c 00 51 00 53 00 5b 00 61 00 68 00 70 00 7b 00 82 00 85 00 87 00 89 00 8c 00
  8e 00 90 00 92 00 ba 00 dc 00 de 00 e0 00 e5 00 f0 00 f9 01 0f 01 13 01 20 00 00 00 00 00 00 02
  01 00 00 00 00 00 00 00 22 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 29 62 70 6c 69 73 74 30
  30 d4 01 02 03 04 05 06 07 0a 58 24 76 65 72 73 69 6f 6e 59 24 61 72 63 68 69 76 65 72 54 24 74
  6f 70 58 24 6f 62 6a 65 63 74 73 12 00 01 86 a0 5f 10 0f 4e 53 4b 65 79 65 64 41 72 63 68 69 76
  65 72 d1 08 09 54 72 6f 6f 74 80 01 a2 0b 0c 55 24 6e 75 6c 6c 5f 10 1f 5f 6e 6f 74 69 66 79 4f
  66 50 75 62 6c 69 73 68 65 64 43 61 70 61 62 69 6c 69 74 69 65 73 3a 08 11 1a 24 29 32 37 49 4c
  51 53 56 5c 00 00 00 00 00 00 01 01 00 00 00 00 00 00 00 0d 00 00 00 00 00 00 00 00 00 00 00 00
  00 00 00 7e)");

// Each entry of a keyed archive's $objects in XML, so that two archives can be compared entry by
// entry (binary plist writers may order the file's own objects differently).
std::vector<std::string> archived_objects(const Bytes& archive) {
  plist_t raw = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(archive.data()),
                 static_cast<std::uint32_t>(archive.size()), &raw);
  // Frees the tree on each way out, also when building the strings throws. The entries fetched
  // below belong to this tree and are not freed on their own.
  std::unique_ptr<void, decltype(&plist_free)> root(raw, plist_free);
  std::vector<std::string> out;
  // Input that does not parse, or has no $objects, gives an empty result, which the size
  // assertions of the caller then report.
  plist_t objects = raw ? plist_dict_get_item(raw, "$objects") : nullptr;
  for (std::uint32_t i = 0; objects && i < plist_array_get_size(objects); ++i) {
    char* xml = nullptr;
    std::uint32_t size = 0;
    plist_to_xml(plist_array_get_item(objects, i), &xml, &size);
    // Copies the XML by its reported size, after which the buffer that libplist allocated can be
    // freed.
    out.emplace_back(xml, size);
    std::free(xml);
  }
  return out;
}

TEST(LocationSimulation, AnnouncesCapabilitiesAsXcodeDoes) {
  const DtxMessage xcode = through_the_wire_bytes(kXcodeCapabilities);
  // The raw bytes are kept beside the decoded message because the header is compared as bytes and
  // the body by meaning.
  const Bytes wire = encode_dtx_message(capabilities_message(1));
  const DtxMessage ours = through_the_wire_bytes(wire);
  // The fragment header byte for byte but for the length (the archives differ in size):
  // identifier 1, conversation 0, channel 0, no reply expected.
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 12),
            Bytes(kXcodeCapabilities.begin(), kXcodeCapabilities.begin() + 12));
  // Bytes 12 to 15 hold the length and are left out. In the capture they are 64 02 00 00, which is
  // 612, and with the 32 header bytes that gives its 644.
  EXPECT_EQ(Bytes(wire.begin() + 16, wire.begin() + 32),
            Bytes(kXcodeCapabilities.begin() + 16, kXcodeCapabilities.begin() + 32));
  EXPECT_EQ(ours.type, xcode.type);
  // The selectors are compared unarchived, since two writers may lay out the same archive
  // differently.
  EXPECT_EQ(unarchive(ours.payload), unarchive(xcode.payload));
  ASSERT_EQ(ours.aux.size(), 1u);
  ASSERT_EQ(xcode.aux.size(), 1u);
  // The same dictionary in the same layout: "$null", the dictionary, its keys, its values. The
  // value of block compression differs on purpose (we read no compressed messages), and so does
  // the class: NSDictionary (as go-ios archives it) where Xcode's is an NSMutableDictionary.
  const auto xcode_objects = archived_objects(std::get<DtxBuffer>(xcode.aux[0]).bytes);
  const auto our_objects = archived_objects(std::get<DtxBuffer>(ours.aux[0]).bytes);
  // Seven entries: "$null", the dictionary, two keys, two values and the class. Both sizes are
  // asserted first because the loop below indexes without a check.
  ASSERT_EQ(our_objects.size(), 7u);
  ASSERT_EQ(xcode_objects.size(), 7u);
  // Index 4, the block compression value, and index 6, the class, are left out. Entry 1 is the
  // dictionary with its UID references, so its equality also fixes the numbering of the keys,
  // values and class.
  for (std::size_t i : {0, 1, 2, 3, 5}) {
    EXPECT_EQ(our_objects[i], xcode_objects[i]) << "$objects[" << i << "]";
  }
  // The two full dictionaries show the difference that the loop skipped: compression 2 in the
  // capture and 0 in ours, with the same connection value.
  EXPECT_EQ(archived(xcode.aux[0]), ArchiveValue(ArchiveValue::Dictionary{
                                        {"com.apple.private.DTXBlockCompression", std::int64_t{2}},
                                        {"com.apple.private.DTXConnection", std::int64_t{1}}}));
  EXPECT_EQ(archived(ours.aux[0]), ArchiveValue(ArchiveValue::Dictionary{
                                       {"com.apple.private.DTXBlockCompression", std::int64_t{0}},
                                       {"com.apple.private.DTXConnection", std::int64_t{1}}}));
}

TEST(LocationSimulation, RequestsTheChannelOnChannelZero) {
  // The arguments are identifier 1 and the new channel's code 5. The code travels as an argument,
  // while the message itself goes out on channel 0.
  auto m = through_the_wire(request_channel_message(1, 5, kLocationSimulationChannel));
  EXPECT_EQ(m.identifier, 1u);
  EXPECT_EQ(m.channel_code, 0);
  EXPECT_TRUE(m.expects_reply);
  EXPECT_EQ(m.type, DtxMessageType::dispatch);
  EXPECT_EQ(unarchive(m.payload), ArchiveValue("_requestChannelWithCode:identifier:"));
  ASSERT_EQ(m.aux.size(), 2u);
  EXPECT_EQ(m.aux[0], DtxAuxValue(std::uint32_t{5}));  // the code as a 32-bit primitive
  EXPECT_EQ(archived(m.aux[1]),
            ArchiveValue("com.apple.instruments.server.services.LocationSimulation"));
  // Code 0 is refused because channel 0 is the one that carries these requests.
  EXPECT_THROW(request_channel_message(1, 0, kLocationSimulationChannel), CodecError);
}

TEST(LocationSimulation, SetsAndStopsOnTheChannel) {
  // Identifier 2 on channel 5, the code that was requested in the test above; here it is the
  // channel the message travels on, not an argument.
  auto set = through_the_wire(simulate_location_message(2, 5, 40.690008, -74.045843));
  EXPECT_EQ(set.channel_code, 5);
  EXPECT_TRUE(set.expects_reply);
  EXPECT_EQ(unarchive(set.payload), ArchiveValue("simulateLocationWithLatitude:longitude:"));
  ASSERT_EQ(set.aux.size(), 2u);
  // Both coordinates are archived doubles in buffers, not bare double items. They are compared
  // exactly, since a binary plist keeps the full 64-bit value.
  EXPECT_EQ(archived(set.aux[0]), ArchiveValue(40.690008));  // latitude first
  EXPECT_EQ(archived(set.aux[1]), ArchiveValue(-74.045843));

  auto stop = through_the_wire(stop_location_simulation_message(3, 5));
  EXPECT_EQ(stop.identifier, 3u);
  EXPECT_EQ(stop.channel_code, 5);
  EXPECT_TRUE(stop.expects_reply);
  // Stopping takes no arguments, so the selector in the payload is the whole call.
  EXPECT_TRUE(stop.aux.empty());
  EXPECT_EQ(unarchive(stop.payload), ArchiveValue("stopLocationSimulation"));
}

}  // namespace
}  // namespace pexora::devtunnel
