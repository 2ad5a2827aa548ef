// The real device-services backend: usbmuxd, lockdown, image mounter, legacy location
// service, and (iOS 17.4+) the developer tunnel.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "companion/device/services.hpp"

namespace pexora::device {

// Downloads `url` into the file `destination` (created or truncated); throws on any failure.
using ImageFetcher =
    std::function<void(const std::string& url, const std::filesystem::path& destination)>;

// Posts `body` with the content type to `url` and returns the reply body; throws on any failure.
using HttpPost = std::function<std::string(const std::string& url, const std::string& content_type,
                                           const std::string& body)>;

struct RealOptions {
  // Where developer disk images are kept: "Pexora/DeveloperDiskImages" in the per-user cache
  // directory unless set.
  std::filesystem::path image_cache_dir;
  // Base address of the public image repository; pexora::config::ddi_repository_url unless set.
  std::string image_repository_url;
  // HTTPS download; the built-in client unless set.
  ImageFetcher fetch;
  // Apple's signing service for personalized disk images; pexora::config::tss_url unless set.
  std::string tss_url;
  // The post to the signing service; the built-in client unless set.
  HttpPost post;
  // Pause between two pairing requests while the trust dialog awaits an answer.
  double pair_retry_seconds = 1.0;
};

std::shared_ptr<Services> make_real_services();
std::shared_ptr<Services> make_real_services(RealOptions options);

}  // namespace pexora::device
