// The real device-services backend: usbmuxd, lockdown, image mounter, legacy location
// service, and (iOS 17.4+) the developer tunnel.
#pragma once

#include <memory>

#include "companion/device/services.hpp"

namespace pexora::device {

std::shared_ptr<Services> make_real_services();

}  // namespace pexora::device
