#include "companion/system.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace pexora {

std::optional<std::string> System::env_nonempty(const std::string& name) const {
  auto value = env ? env(name) : std::nullopt;
  if (!value || value->empty()) return std::nullopt;
  return value;
}

namespace {

std::filesystem::path home_directory() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

System make_host() {
  System s;
#if defined(__APPLE__)
  s.kind = SystemKind::macos;
  s.raw_id = "darwin";
#elif defined(_WIN32)
  s.kind = SystemKind::windows;
  s.raw_id = "win32";
#elif defined(__linux__)
  s.kind = SystemKind::other;
  s.raw_id = "linux";
#elif defined(__FreeBSD__)
  s.kind = SystemKind::other;
  s.raw_id = "freebsd";
#else
  s.kind = SystemKind::other;
  s.raw_id = "unknown";
#endif
  s.home = home_directory();
  s.env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  return s;
}

}  // namespace

const System& System::host() {
  static const System kHost = make_host();
  return kHost;
}

}  // namespace pexora
