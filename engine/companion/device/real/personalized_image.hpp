// Mounting the personalized developer disk image of iOS 17 and later over a lockdown
// connection: the phone's image mounter checks that Developer Mode is on and nothing is mounted
// yet, tells its board, chip and nonce, and takes the image with a ticket that Apple's signing
// service made for this phone (or one the phone kept from an earlier mount) and its trust cache.
#pragma once

#include <string>

#include "companion/device/real/disk_images.hpp"
#include "companion/device/real/real_services.hpp"
#include "companion/device/services.hpp"
#include "pexora/config.hpp"

namespace pexora::device::real {

struct PersonalizedOptions {
  // Apple's signing service: http or https (then verified).
  std::string tss_url = std::string(config::tss_url);
  // The post to the signing service; http_post when empty.
  HttpPost post;
};

// Mounts the image on the phone with that serial. Returns already_mounted when a personalized
// image is mounted already. Fails with developer_mode_off, password_required (the phone is
// locked), no_image (the image cannot be obtained, neither the cached one nor the repository's
// current one has a build identity for this phone, or
// the signing service cannot be reached or refuses), os_io (the phone went away) or the
// lockdown failures of connecting.
MountResult mount_personalized_image(const std::string& serial, DiskImageCache& images,
                                     const PersonalizedOptions& options);

}  // namespace pexora::device::real
