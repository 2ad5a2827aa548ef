#include "companion/system.hpp"

#if defined(_WIN32)
#include <stdlib.h>
#else
#include <malloc.h>
#include <pwd.h>
#include <unistd.h>

#include <csignal>
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cstdlib>

namespace pexora {

std::optional<std::string> System::env_nonempty(const std::string& name) const {
  auto value = env ? env(name) : std::nullopt;
  if (!value || value->empty()) return std::nullopt;
  return value;
}

namespace {

std::filesystem::path home_directory() {
#if defined(_WIN32)
  if (const char* h = std::getenv("USERPROFILE"); h && *h) return h;
  const char* drive = std::getenv("HOMEDRIVE");
  const char* path = std::getenv("HOMEPATH");
  if (drive && path && *path) return std::string(drive) + path;
  return "C:\\";
#else
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
#endif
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

void configure_host_process() {
#if !defined(_WIN32)
  // Windows raises no signal on a write to a closed socket; POSIX does unless it is ignored.
  std::signal(SIGPIPE, SIG_IGN);
#endif
#if defined(__GLIBC__)
  // The io thread does nearly all the allocating; the worker threads come and go with the
  // blocking calls. One arena of their own between them is plenty and keeps each new thread
  // from touching a fresh heap of its own.
  mallopt(M_ARENA_MAX, 2);
#endif
}

bool release_free_memory() {
#if defined(__GLIBC__)
  // Also the free pages inside the heap, not only those at its top: a flood's connections are
  // freed in no particular order.
  ::malloc_trim(0);
  return true;
#else
  return false;
#endif
}

ParentLink end_with_parent(long parent) {
#if defined(__linux__)
  // The request names the parent of the moment; one that ended before it was made is seen below.
  // Linux sends the signal when the thread that started this process ends, not only the whole
  // process: the starting program must start the engine from a thread that lives as long as it.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return ParentLink::unsupported;
  return static_cast<long>(::getppid()) == parent ? ParentLink::tied : ParentLink::gone;
#else
  (void)parent;
  return ParentLink::unsupported;
#endif
}

void set_env_default(const std::string& name, const std::string& value) {
  if (std::getenv(name.c_str())) return;
#if defined(_WIN32)
  _putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 0);
#endif
}

}  // namespace pexora
