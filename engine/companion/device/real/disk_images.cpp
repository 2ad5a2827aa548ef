/*
 * Supplies developer disk images from a local cache and downloads what is missing. Each download
 * goes to a temporary file, is checked, synced and renamed, so a final name appears only with
 * content that passed its check. The older image is cached per iOS version with its signature; the
 * personalized one is a set of three files that a refresh replaces as a whole through a staging
 * folder. A mutex covers lookup, download and swap, and expected failures reach the caller as a
 * no_image error with text for the user. The POST to the signing service shares the HTTP error
 * translation but not the cache.
 */
#include "companion/device/real/disk_images.hpp"

#include <chrono>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "companion/device/ios_version.hpp"
#include "companion/device/real/handles.hpp"
#include "companion/paths.hpp"
#include "devtunnel/bounded_plist.hpp"
#include "net/http_client.hpp"

namespace pexora::device::real {

namespace fs = std::filesystem;

namespace {

// The user-facing reason, also used as the failure's text when the network is unreachable.
constexpr const char* kNoImageText =
    "No Developer Disk Image is available for this iOS version. The first mount needs a network "
    "connection.";

constexpr std::size_t kMaxSignatureSize = 0xffff;  // the mounter takes a 16-bit length

[[noreturn]] void no_image(const std::string& text) {
  throw ServiceError(Condition::no_image, text);
}

// A file that cannot be opened reads as an empty string, not as an error, so callers look at the
// file's size first.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The file exists and holds from 1 to `max` bytes.
bool size_within(const fs::path& path, std::uintmax_t max) {
  // With an error code a missing file is simply a "no" here, where the other overload of file_size
  // would throw.
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return !ec && size > 0 && size <= max;
}

bool plausible_signature(const fs::path& path) {
  return size_within(path, kMaxSignatureSize);
}

// The limit is the largest possible size, so in effect only a missing or empty image is turned
// down.
bool plausible_image(const fs::path& path) {
  return size_within(path, std::numeric_limits<std::uintmax_t>::max());
}

constexpr std::uintmax_t kMaxManifestSize = 64u * 1024 * 1024;
constexpr std::uintmax_t kMaxTrustCacheSize = 16u * 1024 * 1024;

bool plausible_trust_cache(const fs::path& path) {
  return size_within(path, kMaxTrustCacheSize);
}

// A build manifest is a plist dictionary with a non-empty array "BuildIdentities".
bool plausible_manifest(const fs::path& path) {
  // The size is checked first because the whole manifest is then read into memory.
  if (!size_within(path, kMaxManifestSize)) return false;
  std::string text = read_file(path);
  PlistPtr manifest(devtunnel::parse_plist(devtunnel::as_bytes(text)));
  if (!manifest || plist_get_node_type(manifest.get()) != PLIST_DICT) return false;
  // The returned node still belongs to the manifest and must not be freed separately.
  plist_t identities = plist_dict_get_item(manifest.get(), "BuildIdentities");
  return identities && plist_get_node_type(identities) == PLIST_ARRAY &&
         plist_array_get_size(identities) > 0;
}

std::string random_suffix() {
  std::random_device rd;
  return std::to_string(rd());
}

// "Image.dmg" becomes ".Image.dmg.part-" and a random number in the same folder. Staying in that
// folder keeps the later rename within one file system, where it replaces the target in one step.
fs::path temporary_beside(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".part-" + random_suffix());
}

// Fetches into a temporary file beside the target, checks it and renames it into place.
void fetch_into(const ImageFetcher& fetch, const std::string& url, const fs::path& target,
                bool (*plausible)(const fs::path&)) {
  fs::path part = temporary_beside(target);
  // Removes the temporary file on every way out, including a throw from the fetcher or a failed
  // check, until its path is cleared after the rename.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ec;
      if (!path.empty()) fs::remove(path, ec);
    }
  } cleanup{part};
  try {
    fetch(url, part);
  } catch (const ServiceError&) {
    // A ServiceError already carries its condition and text, so it passes unchanged; other
    // exceptions are wrapped below with the address that failed.
    throw;
  } catch (const std::exception& e) {
    no_image(std::string("Fetching ") + url + " failed: " + e.what());
  }
  if (!plausible(part)) no_image("The download of " + url + " is empty or malformed.");
  // The data is synced before the rename, so that after a power loss the final name does not stand
  // for content that never reached the disk.
  paths::sync_file(part);
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec) no_image("The developer disk image cannot be stored in the cache: " + ec.message());
  // The temporary name no longer exists after the rename, so the cleanup has nothing left to do.
  cleanup.path.clear();
}

// ---- HTTP and HTTPS ---------------------------------------------------------------------

// Image files are large but finite: the personalized image is some tens of megabytes.
constexpr std::uint64_t kMaxDownloadSize = 4ull << 30;

// An https address, or with `plain_allowed` also an http one.
net::Url parse_url(const std::string& url, bool plain_allowed) {
  const bool https = url.starts_with("https://");
  if (!https && !(plain_allowed && url.starts_with("http://"))) {
    no_image(std::string(plain_allowed ? "Only http and https addresses are reached, not "
                                       : "Only https addresses are fetched, not ") +
             url);
  }
  auto parsed = net::parse_url(url);
  if (!parsed) no_image("Malformed address " + url);
  return std::move(*parsed);
}

net::Request request_to(const net::Url& u, std::string method) {
  net::Request request;
  request.tls = u.tls;
  request.host = u.host;
  request.port = u.port;
  request.method = std::move(method);
  request.target = u.target;
  request.version = 10;
  return request;
}

// What a person reads for each way an exchange with one server can fail.
struct FailureWords {
  std::string who;  // "Apple's signing service", "The image repository"
  std::string unreachable, no_answer, malformed, too_large, cut_short, timeout, transport;
};

// The one translation of an HTTP failure into the user's text: no_image with the words.
[[noreturn]] void no_image_for(const net::HttpError& e, const std::string& host,
                               const FailureWords& words) {
  // The cases need no break because no_image does not return. Only the transport case leaves the
  // switch, for the throw at the end.
  switch (e.failure()) {
    case net::Failure::untrusted:
      no_image(words.who + " at " + host + " is not trusted: " + e.what());
    case net::Failure::invalid_request:
    case net::Failure::unreachable:
      no_image(words.unreachable);
    case net::Failure::no_answer:
      no_image(words.no_answer);
    case net::Failure::malformed:
      no_image(words.malformed);
    case net::Failure::too_large:
      no_image(words.too_large);
    case net::Failure::cut_short:
      no_image(words.cut_short);
    case net::Failure::timeout:
      no_image(words.timeout);
    case net::Failure::transport:
      break;
  }
  no_image(words.transport);
}

// An empty location means that the answer had no Location header, and https_fetch then treats even
// a 3xx status as a failure.
struct Reply {
  int status = 0;
  std::string location;
};

// One GET; the body goes to `out` on status 200.
Reply get_once(const std::string& url, std::ofstream& out) {
  const net::Url u = parse_url(url, false);
  net::Request request = request_to(u, "GET");
  request.headers = {{"Host", u.host},
                     {"User-Agent", "pexora-companion"},
                     {"Accept", "*/*"},
                     {"Connection", "close"}};
  net::Limits limits;
  limits.idle = std::chrono::seconds(60);
  limits.max_body_bytes = kMaxDownloadSize;
  auto keep = [&out](int status, std::string_view piece) {
    if (status == 200) out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  };
  try {
    const net::Response reply = net::fetch_sync(std::move(request), limits, keep);
    return {reply.status, reply.header("Location").value_or("")};
  } catch (const net::HttpError& e) {
    // The words below are matched to FailureWords by position, so their order counts. The last
    // two, for timeout and transport, share this text.
    const std::string interrupted = "The download of " + url + " was interrupted: " + e.what();
    no_image_for(e, u.host,
                 {"The image repository", kNoImageText,
                  "The server at " + u.host + " closed the connection without an answer.",
                  "The server at " + u.host + " answered oddly.",
                  "The download of " + url + " is too large: " + e.what() + ".",
                  "The download of " + url + " is incomplete.", interrupted, interrupted});
  }
}

}  // namespace

// Returns the body of a 200 answer and throws no_image for everything else. Unlike a download, it
// also accepts a plain http address.
std::string http_post(const std::string& url, const std::string& content_type,
                      const std::string& body) {
  const net::Url u = parse_url(url, true);
  const std::string unreachable =
      "Apple's signing service at " + u.host +
      " cannot be reached. The first mount of a personalized developer disk image needs a "
      "network connection.";

  // The signing service expects the headers of Apple's own client.
  net::Request request = request_to(u, "POST");
  request.headers = {{"Host", u.host},
                     {"User-Agent", "InetURL/1.0"},
                     {"Content-Type", content_type},
                     {"Cache-Control", "no-cache"},
                     {"Content-Length", std::to_string(body.size())},
                     {"Connection", "close"}};
  request.body = body;
  net::Limits limits;
  // The total limit bounds the whole exchange even when data keeps trickling in; the idle limit
  // ends a silent one after half that time.
  limits.total = std::chrono::seconds(60);
  limits.idle = std::chrono::seconds(30);
  limits.max_body_bytes = kMaxPostReply;
  net::Response reply;
  try {
    reply = net::fetch_sync(std::move(request), limits);
  } catch (const net::HttpError& e) {
    const std::string cut_short = "The answer of Apple's signing service was cut short.";
    no_image_for(e, u.host,
                 {"Apple's signing service", unreachable,
                  "Apple's signing service closed the connection without an answer.",
                  "Apple's signing service at " + u.host + " answered oddly.",
                  "Apple's signing service sent an oversized answer.", cut_short,
                  "Apple's signing service did not answer in time.", cut_short});
  }
  // Redirects are not followed here, so a 3xx answer fails like any other status.
  if (reply.status != 200) {
    no_image("Apple's signing service answered HTTP " + std::to_string(reply.status) + ".");
  }
  return std::move(reply.body);
}

// Downloads to the destination and follows redirects itself, which lets it check each new address.
// Six requests are made at most, so a file behind five redirects is still reached and a sixth
// redirect ends in the error below the loop.
void https_fetch(const std::string& url, const fs::path& destination) {
  std::string current = url;
  for (int hop = 0; hop < 6; ++hop) {
    // Opening with truncation on each hop makes every attempt start from an empty file.
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!out) no_image("The cache file " + destination.string() + " cannot be written.");
    Reply reply = get_once(current, out);
    // Closing flushes the last buffered bytes, so a full disk may show only now. The check under
    // status 200 therefore comes after the close and also catches earlier failed writes.
    out.close();
    if (reply.status == 200) {
      if (!out) no_image("The cache file " + destination.string() + " cannot be written.");
      return;
    }
    if (reply.status >= 300 && reply.status < 400 && !reply.location.empty()) {
      if (reply.location.starts_with("https://")) {
        current = reply.location;
      } else if (reply.location[0] == '/') {
        const net::Url u = parse_url(current, false);
        current = "https://" + u.host + (u.port == "443" ? "" : ":" + u.port) + reply.location;
      } else {
        no_image("The image repository redirected to " + reply.location + ", which is not https.");
      }
      continue;
    }
    no_image("No developer disk image at " + current + " (HTTP " + std::to_string(reply.status) +
             ").");
  }
  no_image("Too many redirects fetching " + url);
}

DiskImageCache::DiskImageCache(fs::path dir, std::string repository_url, ImageFetcher fetch)
    : dir_(std::move(dir)), repository_url_(std::move(repository_url)), fetch_(std::move(fetch)) {
  while (!repository_url_.empty() && repository_url_.back() == '/') repository_url_.pop_back();
}

fs::path DiskImageCache::default_dir(const System& sys) {
  fs::path base;
  if (sys.kind == SystemKind::windows) {
    auto local = sys.env_nonempty("LOCALAPPDATA");
    base = local ? fs::path(*local) : sys.home / "AppData" / "Local";
  } else if (sys.kind == SystemKind::macos) {
    base = sys.home / "Library" / "Caches";
  } else {
    auto xdg = sys.env_nonempty("XDG_CACHE_HOME");
    // A relative XDG_CACHE_HOME is ignored, as the XDG base directory rules ask; otherwise the
    // cache would depend on the working directory.
    base = xdg && fs::path(*xdg).is_absolute() ? fs::path(*xdg) : sys.home / ".cache";
  }
  return base / "Pexora" / "DeveloperDiskImages";
}

// Only major and minor choose the folder, so 16.4 and 16.4.1 share "16.4". The lock is held
// through the download: a second caller waits and then finds the files in place.
DeveloperImage DiskImageCache::obtain(const std::string& ios_version) {
  std::lock_guard lock(mutex_);
  std::string version = disk_image_version(parse_ios_version(ios_version));
  fs::path folder = dir_ / version;
  fs::path image = folder / "DeveloperDiskImage.dmg";
  fs::path signature = folder / "DeveloperDiskImage.dmg.signature";
  if (!plausible_image(image) || !plausible_signature(signature)) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) no_image("The image cache " + folder.string() + " cannot be created: " + ec.message());
    std::string base = repository_url_ + "/DeveloperDiskImages/" + version + "/";
    // Each file is tested again on its own, so a good image is not downloaded anew when only its
    // signature is missing. The signature goes first, so its failure costs no image download.
    if (!plausible_signature(signature)) {
      fetch_into(fetch_, base + "DeveloperDiskImage.dmg.signature", signature, plausible_signature);
    }
    if (!plausible_image(image)) {
      fetch_into(fetch_, base + "DeveloperDiskImage.dmg", image, plausible_image);
    }
  }
  // The image is returned as a path, but the signature as its bytes.
  return {image, read_file(signature)};
}

namespace {

constexpr const char* kPersonalizedFolder = "Personalized";
// Beside the folder: when the cached set was last compared with the repository (its time).
constexpr const char* kCheckedStamp = "Personalized.checked";
// Beside the folder while a newer set is fetched, and the old set in the moment of the swap.
constexpr const char* kStagingPrefix = ".Personalized.part-";
constexpr const char* kRetiredPrefix = ".Personalized.old-";

// These names serve twice: as cache file names and, through filename(), as the last part of the
// download address. Changing one changes both.
PersonalizedImage personalized_files(const fs::path& folder) {
  return {folder / "Image.dmg", folder / "BuildManifest.plist", folder / "Image.dmg.trustcache"};
}

// The member pointer lets one loop walk the cached set and the staged set alike, each file with
// its own check.
struct PersonalizedFile {
  fs::path PersonalizedImage::*member;
  bool (*plausible)(const fs::path&);
};
// The manifest first: it is the small file that tells whether the rest is worth fetching.
constexpr PersonalizedFile kPersonalizedFiles[] = {
    {&PersonalizedImage::build_manifest, plausible_manifest},
    {&PersonalizedImage::trust_cache, plausible_trust_cache},
    {&PersonalizedImage::image, plausible_image}};

// One missing or malformed file makes the whole set count as incomplete. The manifest is read and
// parsed anew on each call.
bool whole(const PersonalizedImage& files) {
  for (const PersonalizedFile& f : kPersonalizedFiles) {
    if (!f.plausible(files.*f.member)) return false;
  }
  return true;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  auto size_a = fs::file_size(a, ec1);
  auto size_b = fs::file_size(b, ec2);
  // Sizes are compared first, so files of different length are never read.
  return !ec1 && !ec2 && size_a == size_b && read_file(a) == read_file(b);
}

void create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) no_image("The image cache " + folder.string() + " cannot be created: " + ec.message());
}

// Errors are ignored because a leftover only takes up space, and tidy_after_interrupted_swap tries
// again on a later call.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// A swap cut short (the engine stopped between its two renames) leaves the old set under its
// retired name: it is taken back when no set took its place. Other leftovers go.
void tidy_after_interrupted_swap(const fs::path& dir) {
  std::error_code ec;
  // Before the first download there may be no cache folder at all, and then nothing needs tidying.
  if (!fs::is_directory(dir, ec)) return;
  const fs::path folder = dir / kPersonalizedFolder;
  std::vector<fs::path> leftovers;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kStagingPrefix) || name.starts_with(kRetiredPrefix)) {
      // Names are collected first and handled afterwards, because a directory iterator may or may
      // not notice entries renamed or removed while it runs.
      leftovers.push_back(entry.path());
    }
  }
  for (const fs::path& path : leftovers) {
    // Once one retired set is back under the real name, the folder exists and further retired sets
    // are removed like staging leftovers.
    if (path.filename().string().starts_with(kRetiredPrefix) && !fs::exists(folder, ec)) {
      fs::rename(path, folder, ec);
      if (!ec) continue;
    }
    remove_quietly(path);
  }
}

void touch(const fs::path& path) {
  // Rewriting one byte creates the stamp or renews its modification time, which is the part
  // checked_within reads. A failed write goes unnoticed and only means an earlier next look.
  std::ofstream(path, std::ios::binary | std::ios::trunc).put('\n');
}

// The cached set was compared with the repository less than `interval` ago.
bool checked_within(const fs::path& stamp, std::chrono::hours interval) {
  std::error_code ec;
  auto at = fs::last_write_time(stamp, ec);
  if (ec) return false;
  auto age = fs::file_time_type::clock::now() - at;
  // A stamp from the future, after the clock was set back, gives a negative age and counts as not
  // checked. Without the lower bound it would put off the next look until the clock caught up.
  return age >= fs::file_time_type::duration::zero() && age < interval;
}

}  // namespace

// A complete set is returned at once if it was checked recently, or after one attempt to refresh
// it, whose ServiceError is only logged. An incomplete set is completed by download, and there a
// failure does reach the caller.
PersonalizedImage DiskImageCache::obtain_personalized() {
  std::lock_guard lock(mutex_);
  tidy_after_interrupted_swap(dir_);
  const fs::path folder = dir_ / kPersonalizedFolder;
  PersonalizedImage files = personalized_files(folder);
  const fs::path stamp = dir_ / kCheckedStamp;
  if (whole(files)) {
    if (checked_within(stamp, kPersonalizedCheckInterval)) return files;
    // At most one look a day, whatever it finds: an offline machine does not wait on every mount.
    touch(stamp);
    try {
      if (refresh_personalized_locked()) {
        logging::log().info("A newer developer disk image is in the cache.");
      }
    } catch (const ServiceError& e) {
      logging::log().warn(
          "Looking for a newer developer disk image failed; the cached one is used: {}", e.what());
    }
    // The paths stay right after a refresh too, because the swap puts the new set under the same
    // folder name.
    return files;
  }
  const std::string base = repository_url_ + "/PersonalizedImages/Xcode_iOS_DDI_Personalized/";
  for (const PersonalizedFile& f : kPersonalizedFiles) {
    const fs::path& path = files.*f.member;
    // Files that pass their check are kept, so a first download that broke off goes on with the
    // file it lacked.
    if (f.plausible(path)) continue;
    create_folder(folder);
    fetch_into(fetch_, base + path.filename().string(), path, f.plausible);
  }
  // A set just completed counts as checked, so calls within the interval are answered without the
  // network.
  touch(stamp);
  return files;
}

// Looks at the repository whatever the stamp says. It takes the mutex itself, so code already
// holding it, such as obtain_personalized, must call the locked variant.
bool DiskImageCache::refresh_personalized() {
  std::lock_guard lock(mutex_);
  return refresh_personalized_locked();
}

// Needs the mutex held. Returns true only when a new set has taken the folder's place; false means
// that the cached set matched or was compared a short while ago.
bool DiskImageCache::refresh_personalized_locked() {
  const auto now = std::chrono::steady_clock::now();
  // The time is remembered only after a comparison or swap that succeeded, so a failed attempt can
  // be repeated at once. The steady clock keeps it independent of changes to the system time.
  if (unchanged_at_ && now - *unchanged_at_ < kUnchangedMemory) return false;
  const fs::path folder = dir_ / kPersonalizedFolder;
  const PersonalizedImage current = personalized_files(folder);
  const std::string suffix = random_suffix();
  // The staging folder sits beside the real one, so the swap is a pair of renames and not a copy.
  const fs::path staged_folder = dir_ / (kStagingPrefix + suffix);
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      if (!path.empty()) remove_quietly(path);
    }
  } cleanup{staged_folder};
  create_folder(staged_folder);
  const PersonalizedImage staged = personalized_files(staged_folder);
  const std::string base = repository_url_ + "/PersonalizedImages/Xcode_iOS_DDI_Personalized/";
  bool first = true;
  for (const PersonalizedFile& f : kPersonalizedFiles) {
    const fs::path& path = staged.*f.member;
    fetch_into(fetch_, base + path.filename().string(), path, f.plausible);
    // The manifest is fetched first, and if it equals the cached one the two other files are not
    // downloaded. This shortcut needs a whole cached set: with a damaged image, the same manifest
    // still leads to a full download.
    if (first && whole(current) && same_bytes(path, current.build_manifest)) {
      unchanged_at_ = now;
      return false;
    }
    first = false;
  }

  // Swap: the old set moves aside, the new one takes its name, the old one goes.
  std::error_code ec;
  const fs::path retired = dir_ / (kRetiredPrefix + suffix);
  const bool had_old = fs::exists(folder, ec);
  if (had_old) {
    fs::rename(folder, retired, ec);
    if (ec) no_image("The cached developer disk image cannot be replaced: " + ec.message());
  }
  fs::rename(staged_folder, folder, ec);
  if (ec) {
    std::error_code back;
    // The old set gets its name back so that the cache is not left empty. If this rename fails
    // too, the set stays under its retired name, where tidy_after_interrupted_swap finds it on the
    // next call.
    if (had_old) fs::rename(retired, folder, back);
    no_image("The newer developer disk image cannot be stored in the cache: " + ec.message());
  }
  // The staged folder now bears the real name, so the cleanup is pointed at the old set instead.
  // If there was none, the path does not exist and removing it does nothing.
  cleanup.path = retired;
  unchanged_at_ = now;
  return true;
}

}  // namespace pexora::device::real
