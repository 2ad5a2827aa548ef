// The developer tunnel of the real backend (iOS 17.4 and later), with the developer-tools
// connection and the location-simulation channel over it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "companion/device/services.hpp"

namespace pexora::device::real {

inline constexpr const char* kCoreDeviceProxyService =
    "com.apple.internal.devicecompute.CoreDeviceProxy";
inline constexpr const char* kDeveloperToolsService = "com.apple.instruments.dtservicehub";
// The first iOS version whose tunnel can be opened without administrator rights.
inline constexpr const char* kTunnelMinVersion = "17.4";

struct RealTunnelOptions {
  // Mounts the personalized developer disk image on the phone (Tunnel::auto_mount).
  std::function<MountResult(const std::string& serial)> mount;
  // The longest any one step (opening, connecting, a call on the channel) may take.
  std::chrono::milliseconds step_timeout{20000};
};

std::unique_ptr<Tunnel> make_real_tunnel(std::string serial, RealTunnelOptions options);

}  // namespace pexora::device::real
