/*
 * Builds the DTX method calls that open and drive the location-simulation channel; nothing is sent
 * from here. A shared helper archives the selector as the payload, and callers with arguments add
 * them to aux in the order of the selector's colons. Identifiers and channel codes are chosen by
 * the caller.
 */
#include "devtunnel/location_simulation.hpp"

#include <string>

#include "devtunnel/keyed_archive.hpp"

namespace pexora::devtunnel {
namespace {

DtxMessage invocation(std::uint32_t identifier, std::int32_t channel, std::string_view selector) {
  DtxMessage m;
  m.identifier = identifier;
  m.channel_code = channel;
  m.expects_reply = true;
  m.type = DtxMessageType::dispatch;
  // ArchiveValue holds no string_view, so the selector is copied into a string.
  m.payload = archive(std::string(selector));
  return m;
}

}  // namespace

DtxMessage capabilities_message(std::uint32_t identifier) {
  auto m = invocation(identifier, 0, "_notifyOfPublishedCapabilities:");
  m.expects_reply = false;
  m.aux = {DtxBuffer{archive(ArchiveValue::Dictionary{
      {"com.apple.private.DTXBlockCompression", std::int64_t{0}},
      {"com.apple.private.DTXConnection", std::int64_t{1}},
  })}};
  return m;
}

DtxMessage request_channel_message(std::uint32_t identifier, std::int32_t code,
                                   std::string_view channel_identifier) {
  if (code <= 0) throw CodecError("DTX message: channel codes we choose are positive");
  auto m = invocation(identifier, 0, "_requestChannelWithCode:identifier:");
  // The code travels as a bare 32-bit integer, the identifier as a keyed archive.
  m.aux = {static_cast<std::uint32_t>(code), DtxBuffer{archive(std::string(channel_identifier))}};
  return m;
}

DtxMessage simulate_location_message(std::uint32_t identifier, std::int32_t channel,
                                     double latitude, double longitude) {
  auto m = invocation(identifier, channel, "simulateLocationWithLatitude:longitude:");
  // Each coordinate is an archive of its own.
  m.aux = {DtxBuffer{archive(latitude)}, DtxBuffer{archive(longitude)}};
  return m;
}

DtxMessage stop_location_simulation_message(std::uint32_t identifier, std::int32_t channel) {
  return invocation(identifier, channel, "stopLocationSimulation");
}

}  // namespace pexora::devtunnel
