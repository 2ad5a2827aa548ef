// The DTX messages of the location-simulation channel of the developer-tools service: our
// capabilities, opening the channel on channel 0, setting a coordinate and stopping the
// simulation. Every message but the capabilities expects a reply, so that nothing is torn down
// before the phone has acted on it.
#pragma once

#include <cstdint>
#include <string_view>

#include "devtunnel/dtx.hpp"

namespace pexora::devtunnel {

inline constexpr std::string_view kLocationSimulationChannel =
    "com.apple.instruments.server.services.LocationSimulation";

// What a client announces first on a new connection, on channel 0 with no reply expected, as
// Xcode does (go-ios's capture ios/dtx_codec/fixtures/conn-out2.dump) and pymobiledevice3
// (dtx/connection.py): _notifyOfPublishedCapabilities: with the dictionary
// {"com.apple.private.DTXBlockCompression": 0, "com.apple.private.DTXConnection": 1}.
// Xcode announces block compression 2; we announce 0, as pymobiledevice3 does, since we do not
// read compressed messages and the phone must not send us any.
DtxMessage capabilities_message(std::uint32_t identifier);

// `code` is the channel code we choose (positive); later messages on the channel carry it.
DtxMessage request_channel_message(std::uint32_t identifier, std::int32_t code,
                                   std::string_view channel_identifier);
DtxMessage simulate_location_message(std::uint32_t identifier, std::int32_t channel,
                                     double latitude, double longitude);
DtxMessage stop_location_simulation_message(std::uint32_t identifier, std::int32_t channel);

}  // namespace pexora::devtunnel
