// The DTX messages of the location-simulation channel of the developer-tools service: opening
// the channel on channel 0, setting a coordinate and stopping the simulation. Every message
// expects a reply, so that nothing is torn down before the phone has acted on it.
#pragma once

#include <cstdint>
#include <string_view>

#include "companion/device/real/tunnel/dtx.hpp"

namespace pexora::device::real::tunnel {

inline constexpr std::string_view location_simulation_channel =
    "com.apple.instruments.server.services.LocationSimulation";

// `code` is the channel code we choose (positive); later messages on the channel carry it.
DtxMessage request_channel_message(std::uint32_t identifier, std::int32_t code,
                                   std::string_view channel_identifier);
DtxMessage simulate_location_message(std::uint32_t identifier, std::int32_t channel,
                                     double latitude, double longitude);
DtxMessage stop_location_simulation_message(std::uint32_t identifier, std::int32_t channel);

}  // namespace pexora::device::real::tunnel
