// The per-user cache of developer disk images for phones before iOS 17. An image for iOS
// "16.4" is the pair "<cache>/16.4/DeveloperDiskImage.dmg" and its ".signature"; a missing pair
// is fetched from "<repository>/DeveloperDiskImages/16.4/..." on first need. Downloads go to
// temporary files, are checked (non-empty image, signature of a plausible size) and renamed
// into place, so the cache never holds a partial image. Image files are only read, never run.
// From iOS 17 on, one personalized image serves every version: "<cache>/Personalized/" holds
// "Image.dmg", its "BuildManifest.plist" and "Image.dmg.trustcache", fetched the same way from
// "<repository>/PersonalizedImages/Xcode_iOS_DDI_Personalized/...".
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "companion/device/real/real_services.hpp"
#include "companion/system.hpp"

namespace pexora::device::real {

struct DeveloperImage {
  std::filesystem::path image;
  std::string signature;
};

struct PersonalizedImage {
  std::filesystem::path image;
  std::filesystem::path build_manifest;
  std::filesystem::path trust_cache;
};

class DiskImageCache {
 public:
  DiskImageCache(std::filesystem::path dir, std::string repository_url, ImageFetcher fetch);
  // The image for an iOS version ("16.4.1" uses "16.4"). Throws ServiceError(no_image) with
  // the reason when it is not cached and cannot be fetched.
  DeveloperImage obtain(const std::string& ios_version);
  // The personalized image files, each fetched when missing (the manifest must be a plist with
  // "BuildIdentities", the image non-empty, the trust cache of a plausible size). Throws
  // ServiceError(no_image) with the reason.
  PersonalizedImage obtain_personalized();

  // "$XDG_CACHE_HOME/Pexora/DeveloperDiskImages", or "~/.cache/..." (Library/Caches on macOS,
  // %LOCALAPPDATA% on Windows).
  static std::filesystem::path default_dir(const System& sys = System::host());

 private:
  std::filesystem::path dir_;
  std::string repository_url_;
  ImageFetcher fetch_;
  std::mutex mutex_;  // one download at a time
};

// The built-in HTTPS client: GET with certificate and host name verification, a status and
// length check, and up to five redirects. Throws ServiceError(no_image).
void https_fetch(const std::string& url, const std::filesystem::path& destination);

// The built-in POST for Apple's signing service, to an http address, or an https one with the
// same verification as https_fetch; no redirects, a reply of at most `kMaxPostReply` bytes and
// a time limit of a minute. Returns the body of a 200 reply; throws ServiceError(no_image) with
// the reason otherwise.
inline constexpr std::size_t kMaxPostReply = 1024 * 1024;
std::string http_post(const std::string& url, const std::string& content_type,
                      const std::string& body);

}  // namespace pexora::device::real
