#include "companion/device/real/tunnel/location_simulation.hpp"

#include <gtest/gtest.h>

#include "companion/device/real/tunnel/keyed_archive.hpp"

namespace pexora::device::real::tunnel {
namespace {

DtxMessage through_the_wire(const DtxMessage& m) {
  auto wire = encode_dtx_message(m);
  auto header = decode_dtx_header(wire);
  return decode_dtx_message(header, ByteView(wire).subspan(header.header_size));
}

ArchiveValue archived(const DtxAuxValue& value) {
  return unarchive(std::get<DtxBuffer>(value).bytes);
}

TEST(LocationSimulation, RequestsTheChannelOnChannelZero) {
  auto m = through_the_wire(request_channel_message(1, 5, location_simulation_channel));
  EXPECT_EQ(m.identifier, 1u);
  EXPECT_EQ(m.channel_code, 0);
  EXPECT_TRUE(m.expects_reply);
  EXPECT_EQ(m.type, DtxMessageType::dispatch);
  EXPECT_EQ(unarchive(m.payload), ArchiveValue("_requestChannelWithCode:identifier:"));
  ASSERT_EQ(m.aux.size(), 2u);
  EXPECT_EQ(m.aux[0], DtxAuxValue(std::uint32_t{5}));  // the code as a 32-bit primitive
  EXPECT_EQ(archived(m.aux[1]),
            ArchiveValue("com.apple.instruments.server.services.LocationSimulation"));
  EXPECT_THROW(request_channel_message(1, 0, location_simulation_channel), CodecError);
}

TEST(LocationSimulation, SetsAndStopsOnTheChannel) {
  auto set = through_the_wire(simulate_location_message(2, 5, 40.690008, -74.045843));
  EXPECT_EQ(set.channel_code, 5);
  EXPECT_TRUE(set.expects_reply);
  EXPECT_EQ(unarchive(set.payload), ArchiveValue("simulateLocationWithLatitude:longitude:"));
  ASSERT_EQ(set.aux.size(), 2u);
  EXPECT_EQ(archived(set.aux[0]), ArchiveValue(40.690008));  // latitude first
  EXPECT_EQ(archived(set.aux[1]), ArchiveValue(-74.045843));

  auto stop = through_the_wire(stop_location_simulation_message(3, 5));
  EXPECT_EQ(stop.identifier, 3u);
  EXPECT_EQ(stop.channel_code, 5);
  EXPECT_TRUE(stop.expects_reply);
  EXPECT_TRUE(stop.aux.empty());
  EXPECT_EQ(unarchive(stop.payload), ArchiveValue("stopLocationSimulation"));
}

}  // namespace
}  // namespace pexora::device::real::tunnel
