// A lockdown connection to one phone through libimobiledevice, without the library's
// automatic pairing: an unpaired phone gives a connection whose paired flag is false, and
// pairing happens only when asked for.
#pragma once

#include <memory>
#include <string>

#include "companion/device/real/disk_images.hpp"
#include "companion/device/services.hpp"

namespace pexora::device::real {

struct ConnectOptions {
  bool autopair = false;
  double pair_timeout_seconds = 45.0;
  double pair_retry_seconds = 1.0;
};

std::unique_ptr<Lockdown> open_lockdown(const std::string& serial, const ConnectOptions& options,
                                        std::shared_ptr<DiskImageCache> images);

}  // namespace pexora::device::real
