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

struct RealTunnelOptions {
  // Mounts the personalized developer disk image on the phone (Tunnel::auto_mount).
  std::function<MountResult(const std::string& serial)> mount;
  // The longest any one step (opening, connecting, a call on the channel) may take.
  std::chrono::milliseconds step_timeout{20000};
  // After a mount the tunnel is opened afresh to read the service list again. Phones reset a
  // discovery handshake that follows the previous one too closely (spacing them 100-300 ms
  // apart avoids it), so the new one waits `reopen_spacing` after the old one closed; any
  // handshake the phone still resets or closes is tried once more after `reopen_retry_pause`.
  std::chrono::milliseconds reopen_spacing{250};
  std::chrono::milliseconds reopen_retry_pause{1000};
  // A phone may list the image's services a little after the mount returned: the list is read
  // up to `image_service_looks` times, `image_service_spacing` apart, before the developer
  // tools are reported missing (about 4 s in all).
  int image_service_looks = 4;
  std::chrono::milliseconds image_service_spacing{1000};
};

std::unique_ptr<Tunnel> make_real_tunnel(std::string serial, RealTunnelOptions options);

}  // namespace pexora::device::real
