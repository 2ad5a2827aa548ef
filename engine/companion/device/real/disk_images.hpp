// The per-user cache of developer disk images for phones before iOS 17. An image for iOS
// "16.4" is the pair "<cache>/16.4/DeveloperDiskImage.dmg" and its ".signature"; a missing pair
// is fetched from "<repository>/DeveloperDiskImages/16.4/..." on first need. Downloads go to
// temporary files, are checked (non-empty image, signature of a plausible size) and renamed
// into place, so the cache never holds a partial image. Image files are only read, never run.
// From iOS 17 on, one personalized image serves every version: "<cache>/Personalized/" holds
// "Image.dmg", its "BuildManifest.plist" and "Image.dmg.trustcache", fetched the same way from
// "<repository>/PersonalizedImages/Xcode_iOS_DDI_Personalized/...". The repository adds
// identities for new phones to that image over time, so the cached one is compared with it once a
// day when it is needed, and when a phone is missing from it; a newer set is fetched into a folder
// of its own, checked, and swapped in whole, the old one kept until then.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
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
  // ServiceError(no_image) with the reason. A whole cache last compared with the repository
  // more than `kPersonalizedCheckInterval` ago is compared first (see refresh_personalized); when
  // that fails, as offline, the cache serves as it is and the failure is logged.
  PersonalizedImage obtain_personalized();
  // Fetches the repository's current build manifest. When it differs from the cached one, the
  // image and trust cache are fetched beside the cache, all three checked and swapped in for the
  // cached set; returns true then. Returns false when the repository has nothing newer, also
  // without asking it again for `kUnchangedMemory` after it last said so. Throws
  // ServiceError(no_image) when the repository cannot be reached or serves a malformed file; the
  // cache is then as it was.
  bool refresh_personalized();

  static constexpr std::chrono::hours kPersonalizedCheckInterval{24};
  static constexpr std::chrono::minutes kUnchangedMemory{10};

  // "$XDG_CACHE_HOME/Pexora/DeveloperDiskImages", or "~/.cache/..." (Library/Caches on macOS,
  // %LOCALAPPDATA% on Windows).
  static std::filesystem::path default_dir(const System& sys = System::host());

 private:
  std::filesystem::path dir_;
  std::string repository_url_;
  bool refresh_personalized_locked();

  ImageFetcher fetch_;
  std::mutex mutex_;  // one download at a time
  // When the repository last served the manifest the cache holds.
  std::optional<std::chrono::steady_clock::time_point> unchanged_at_;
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
