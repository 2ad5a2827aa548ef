#include "companion/device/real/disk_images.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <system_error>
#include <utility>

#include "companion/device/ios_version.hpp"
#include "companion/device/real/handles.hpp"
#include "devtunnel/bounded_plist.hpp"

namespace pexora::device::real {

namespace fs = std::filesystem;

namespace {

// The user-facing reason, also used as the failure's text when the network is unreachable.
constexpr const char* no_image_text =
    "No Developer Disk Image is available for this iOS version. The first mount needs a network "
    "connection.";

constexpr std::size_t max_signature_size = 0xffff;  // the mounter takes a 16-bit length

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
  return size_within(path, max_signature_size);
}

bool plausible_image(const fs::path& path) {
  return size_within(path, std::numeric_limits<std::uintmax_t>::max());
}

constexpr std::uintmax_t max_manifest_size = 64u * 1024 * 1024;
constexpr std::uintmax_t max_trust_cache_size = 16u * 1024 * 1024;

bool plausible_trust_cache(const fs::path& path) {
  return size_within(path, max_trust_cache_size);
}

// A build manifest is a plist dictionary with a non-empty array "BuildIdentities".
bool plausible_manifest(const fs::path& path) {
  if (!size_within(path, max_manifest_size)) return false;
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

void sync_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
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
  sync_file(part);
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec) no_image("The developer disk image cannot be stored in the cache: " + ec.message());
  cleanup.path.clear();
}

// ---- HTTP and HTTPS ---------------------------------------------------------------------

struct Url {
  bool tls = true;
  std::string host;
  std::string port = "443";
  std::string path = "/";
};

// An https address, or with `plain_allowed` also an http one.
Url parse_url(const std::string& url, bool plain_allowed) {
  const std::string https = "https://", http = "http://";
  Url out;
  std::string rest;
  if (url.compare(0, https.size(), https) == 0) {
    rest = url.substr(https.size());
  } else if (plain_allowed && url.compare(0, http.size(), http) == 0) {
    rest = url.substr(http.size());
    out.tls = false;
    out.port = "80";
  } else {
    no_image(std::string(plain_allowed ? "Only http and https addresses are reached, not "
                                       : "Only https addresses are fetched, not ") +
             url);
  }
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  if (slash != std::string::npos) out.path = rest.substr(slash);
  auto colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']') == std::string::npos) {
    out.port = authority.substr(colon + 1);
    authority.resize(colon);
  }
  out.host = authority;
  if (out.host.empty()) no_image("Malformed address " + url);
  return out;
}

Url parse_https(const std::string& url) {
  return parse_url(url, false);
}

struct SslCtxFree {
  void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const noexcept { BIO_free_all(p); }
};

std::string ssl_error_text() {
  unsigned long e = ERR_get_error();
  if (!e) return "connection failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// One GET. Returns the status and the headers; the body goes to `out` on status 200.
struct Reply {
  int status = 0;
  std::string headers;
  std::string location;
  long long content_length = -1;
  long long body_bytes = 0;
};

std::string header_value(const std::string& headers, const std::string& name) {
  std::istringstream in(headers);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos || colon != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < colon; ++i) {
      if (std::tolower(static_cast<unsigned char>(line[i])) !=
          std::tolower(static_cast<unsigned char>(name[i]))) {
        same = false;
        break;
      }
    }
    if (!same) continue;
    auto value = line.substr(colon + 1);
    auto first = value.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : value.substr(first);
  }
  return {};
}

// A connection to the host with send and receive time limits on its socket: verified TLS, or
// plain TCP for an http address (then `ssl` is null).
struct Connection {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  std::unique_ptr<BIO, BioFree> bio;
  SSL* ssl = nullptr;

  // Whether the server ended the stream on purpose: TLS says so with its close_notify; plain TCP
  // cannot tell a closed stream from a cut one, and HTTP/1.0 takes the close as the end.
  bool closed_cleanly() const {
    return !ssl || (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
  }
};

void set_io_timeouts(BIO* bio, int io_seconds) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  if (fd >= 0) {
    timeval tv{io_seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
}

// `who` names the server in the messages ("The image repository"); `unreachable` is the text
// for a network that is not there.
Connection open_tls(const Url& u, const std::string& who, const std::string& unreachable,
                    int io_seconds) {
  Connection c;
  c.ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!c.ctx) no_image(unreachable);
  SSL_CTX_set_min_proto_version(c.ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(c.ctx.get());
  SSL_CTX_set_verify(c.ctx.get(), SSL_VERIFY_PEER, nullptr);

  c.bio.reset(BIO_new_ssl_connect(c.ctx.get()));
  if (!c.bio) no_image(unreachable);
  BIO_get_ssl(c.bio.get(), &c.ssl);
  SSL_set_tlsext_host_name(c.ssl, u.host.c_str());
  SSL_set1_host(c.ssl, u.host.c_str());
  std::string target = u.host + ":" + u.port;
  BIO_set_conn_hostname(c.bio.get(), target.c_str());
  if (BIO_do_connect(c.bio.get()) <= 0) {
    long verify = SSL_get_verify_result(c.ssl);
    ERR_clear_error();
    if (verify != X509_V_OK) {
      no_image(who + " at " + u.host + " is not trusted: " + X509_verify_cert_error_string(verify));
    }
    // No route, no name resolution, no answer: the network is not there.
    no_image(unreachable);
  }
  set_io_timeouts(c.bio.get(), io_seconds);
  return c;
}

Connection open_plain(const Url& u, const std::string& unreachable, int io_seconds) {
  Connection c;
  std::string target = u.host + ":" + u.port;
  c.bio.reset(BIO_new_connect(target.c_str()));
  if (!c.bio || BIO_do_connect(c.bio.get()) <= 0) {
    ERR_clear_error();
    no_image(unreachable);
  }
  set_io_timeouts(c.bio.get(), io_seconds);
  return c;
}

Reply get_once(const std::string& url, std::ofstream& out) {
  Url u = parse_https(url);
  Connection c = open_tls(u, "The image repository", no_image_text, 60);
  auto& bio = c.bio;

  std::string request = "GET " + u.path + " HTTP/1.0\r\nHost: " + u.host +
                        "\r\nUser-Agent: pexora-companion\r\nAccept: */*\r\n"
                        "Connection: close\r\n\r\n";
  if (BIO_write(bio.get(), request.data(), static_cast<int>(request.size())) <= 0) {
    no_image(no_image_text);
  }

  Reply reply;
  std::string head;
  bool in_body = false;
  char buf[64 * 1024];
  for (;;) {
    int n = BIO_read(bio.get(), buf, sizeof buf);
    if (n <= 0) {
      if (BIO_should_retry(bio.get())) continue;
      break;
    }
    if (in_body) {
      if (reply.status == 200) out.write(buf, n);
      reply.body_bytes += n;
      continue;
    }
    head.append(buf, static_cast<std::size_t>(n));
    auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (head.size() > 64 * 1024) no_image("The server at " + u.host + " answered oddly.");
      continue;
    }
    reply.headers = head.substr(0, end + 2);
    std::string rest = head.substr(end + 4);
    int major = 0, minor = 0;
    if (std::sscanf(reply.headers.c_str(), "HTTP/%d.%d %d", &major, &minor, &reply.status) != 3) {
      no_image("The server at " + u.host + " answered oddly.");
    }
    reply.location = header_value(reply.headers, "Location");
    auto length = header_value(reply.headers, "Content-Length");
    if (!length.empty()) reply.content_length = std::stoll(length);
    in_body = true;
    if (reply.status == 200) out.write(rest.data(), static_cast<std::streamsize>(rest.size()));
    reply.body_bytes += static_cast<long long>(rest.size());
  }
  if (!in_body) no_image("The server at " + u.host + " closed the connection without an answer.");
  // Without a length, only the server's TLS close tells a whole body from a cut-off one.
  if (reply.status == 200 && reply.content_length < 0 && !c.closed_cleanly()) {
    no_image("The download of " + url + " was interrupted: " + ssl_error_text());
  }
  if (reply.status == 200 && reply.content_length >= 0 &&
      reply.body_bytes != reply.content_length) {
    no_image("The download of " + url + " is incomplete.");
  }
  return reply;
}

}  // namespace

std::string http_post(const std::string& url, const std::string& content_type,
                      const std::string& body) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(60);
  Url u = parse_url(url, true);
  const std::string unreachable =
      "Apple's signing service at " + u.host +
      " cannot be reached. The first mount of a personalized developer disk image needs a "
      "network connection.";
  Connection c = u.tls ? open_tls(u, "Apple's signing service", unreachable, 30)
                       : open_plain(u, unreachable, 30);

  // The signing service expects the headers of Apple's own client.
  std::string request =
      "POST " + u.path + " HTTP/1.0\r\nHost: " + u.host +
      "\r\nUser-Agent: InetURL/1.0\r\nContent-Type: " + content_type +
      "\r\nCache-Control: no-cache\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    int n = BIO_write(c.bio.get(), request.data() + sent,
                      static_cast<int>(std::min<std::size_t>(request.size() - sent, 1 << 20)));
    if (n <= 0) {
      if (BIO_should_retry(c.bio.get()) && clock::now() < deadline) continue;
      no_image(unreachable);
    }
    sent += static_cast<std::size_t>(n);
  }

  const std::string odd = "Apple's signing service at " + u.host + " answered oddly.";
  std::string reply;
  char buf[16 * 1024];
  for (;;) {
    if (clock::now() > deadline) no_image("Apple's signing service did not answer in time.");
    int n = BIO_read(c.bio.get(), buf, sizeof buf);
    if (n <= 0) {
      if (BIO_should_retry(c.bio.get())) continue;
      break;
    }
    reply.append(buf, static_cast<std::size_t>(n));
    if (reply.size() > max_post_reply + 64 * 1024) {
      no_image("Apple's signing service sent an oversized answer.");
    }
  }
  auto end = reply.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (reply.empty()) no_image("Apple's signing service closed the connection without an answer.");
    no_image(odd);
  }
  std::string headers = reply.substr(0, end + 2);
  std::string content = reply.substr(end + 4);
  int major = 0, minor = 0, status = 0;
  if (std::sscanf(headers.c_str(), "HTTP/%d.%d %d", &major, &minor, &status) != 3) no_image(odd);
  if (status != 200) {
    no_image("Apple's signing service answered HTTP " + std::to_string(status) + ".");
  }
  if (content.size() > max_post_reply)
    no_image("Apple's signing service sent an oversized answer.");
  auto length = header_value(headers, "Content-Length");
  if (length.empty() ? !c.closed_cleanly()
                     : length.find_first_not_of("0123456789") != std::string::npos ||
                           std::to_string(content.size()) != length) {
    no_image("The answer of Apple's signing service was cut short.");
  }
  return content;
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
      if (reply.location.rfind("https://", 0) == 0) {
        current = reply.location;
      } else if (!reply.location.empty() && reply.location[0] == '/') {
        Url u = parse_https(current);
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
