#include "companion/device/real/disk_images.hpp"

#include <chrono>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <system_error>
#include <utility>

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

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The file exists and holds from 1 to `max` bytes.
bool size_within(const fs::path& path, std::uintmax_t max) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return !ec && size > 0 && size <= max;
}

bool plausible_signature(const fs::path& path) {
  return size_within(path, kMaxSignatureSize);
}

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
  if (!size_within(path, kMaxManifestSize)) return false;
  std::string text = read_file(path);
  PlistPtr manifest(devtunnel::parse_plist(devtunnel::as_bytes(text)));
  if (!manifest || plist_get_node_type(manifest.get()) != PLIST_DICT) return false;
  plist_t identities = plist_dict_get_item(manifest.get(), "BuildIdentities");
  return identities && plist_get_node_type(identities) == PLIST_ARRAY &&
         plist_array_get_size(identities) > 0;
}

fs::path temporary_beside(const fs::path& target) {
  std::random_device rd;
  return target.parent_path() /
         ("." + target.filename().string() + ".part-" + std::to_string(rd()));
}

// Fetches into a temporary file beside the target, checks it and renames it into place.
void fetch_into(const ImageFetcher& fetch, const std::string& url, const fs::path& target,
                bool (*plausible)(const fs::path&)) {
  fs::path part = temporary_beside(target);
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
    throw;
  } catch (const std::exception& e) {
    no_image(std::string("Fetching ") + url + " failed: " + e.what());
  }
  if (!plausible(part)) no_image("The download of " + url + " is empty or malformed.");
  paths::sync_file(part);
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec) no_image("The developer disk image cannot be stored in the cache: " + ec.message());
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

// The text for a failure before a connection: an untrusted server, or no network.
[[noreturn]] void not_connected(const net::HttpError& e, const std::string& who,
                                const std::string& host, const std::string& unreachable) {
  if (e.failure() == net::Failure::untrusted) {
    no_image(who + " at " + host + " is not trusted: " + e.what());
  }
  no_image(unreachable);
}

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
    const std::string odd = "The server at " + u.host + " answered oddly.";
    switch (e.failure()) {
      case net::Failure::invalid_request:
      case net::Failure::unreachable:
      case net::Failure::untrusted:
        not_connected(e, "The image repository", u.host, kNoImageText);
      case net::Failure::no_answer:
        no_image("The server at " + u.host + " closed the connection without an answer.");
      case net::Failure::malformed:
        no_image(odd);
      case net::Failure::too_large:
        no_image("The download of " + url + " is too large: " + e.what() + ".");
      case net::Failure::cut_short:
        no_image("The download of " + url + " is incomplete.");
      case net::Failure::timeout:
      case net::Failure::transport:
        break;
    }
    no_image("The download of " + url + " was interrupted: " + e.what());
  }
}

}  // namespace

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
  limits.total = std::chrono::seconds(60);
  limits.idle = std::chrono::seconds(30);
  limits.max_body_bytes = kMaxPostReply;
  net::Response reply;
  try {
    reply = net::fetch_sync(std::move(request), limits);
  } catch (const net::HttpError& e) {
    switch (e.failure()) {
      case net::Failure::invalid_request:
      case net::Failure::unreachable:
      case net::Failure::untrusted:
        not_connected(e, "Apple's signing service", u.host, unreachable);
      case net::Failure::timeout:
        no_image("Apple's signing service did not answer in time.");
      case net::Failure::too_large:
        no_image("Apple's signing service sent an oversized answer.");
      case net::Failure::no_answer:
        no_image("Apple's signing service closed the connection without an answer.");
      case net::Failure::malformed:
        no_image("Apple's signing service at " + u.host + " answered oddly.");
      case net::Failure::cut_short:
      case net::Failure::transport:
        break;
    }
    no_image("The answer of Apple's signing service was cut short.");
  }
  if (reply.status != 200) {
    no_image("Apple's signing service answered HTTP " + std::to_string(reply.status) + ".");
  }
  return std::move(reply.body);
}

void https_fetch(const std::string& url, const fs::path& destination) {
  std::string current = url;
  for (int hop = 0; hop < 6; ++hop) {
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!out) no_image("The cache file " + destination.string() + " cannot be written.");
    Reply reply = get_once(current, out);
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
    base = xdg && fs::path(*xdg).is_absolute() ? fs::path(*xdg) : sys.home / ".cache";
  }
  return base / "Pexora" / "DeveloperDiskImages";
}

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
    if (!plausible_signature(signature)) {
      fetch_into(fetch_, base + "DeveloperDiskImage.dmg.signature", signature, plausible_signature);
    }
    if (!plausible_image(image)) {
      fetch_into(fetch_, base + "DeveloperDiskImage.dmg", image, plausible_image);
    }
  }
  return {image, read_file(signature)};
}

PersonalizedImage DiskImageCache::obtain_personalized() {
  std::lock_guard lock(mutex_);
  fs::path folder = dir_ / "Personalized";
  PersonalizedImage files{folder / "Image.dmg", folder / "BuildManifest.plist",
                          folder / "Image.dmg.trustcache"};
  struct File {
    const fs::path& path;
    bool (*plausible)(const fs::path&);
  } wanted[] = {{files.build_manifest, plausible_manifest},
                {files.trust_cache, plausible_trust_cache},
                {files.image, plausible_image}};
  std::string base = repository_url_ + "/PersonalizedImages/Xcode_iOS_DDI_Personalized/";
  for (const File& f : wanted) {
    if (f.plausible(f.path)) continue;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) no_image("The image cache " + folder.string() + " cannot be created: " + ec.message());
    fetch_into(fetch_, base + f.path.filename().string(), f.path, f.plausible);
  }
  return files;
}

}  // namespace pexora::device::real
