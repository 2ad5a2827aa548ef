#include "companion/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>

namespace pexora::paths {

namespace fs = std::filesystem;

namespace {

fs::path created(const fs::path& dir) {
  fs::create_directories(dir);  // throws filesystem_error when it cannot
  return dir;
}

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "write " + path.string());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Opens a fresh temporary file next to the target, owner-only from the start.
int open_temp(const fs::path& target, fs::path& temp_out) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto name = "." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                      std::to_string(counter++) + "." + std::to_string(rd()) + ".tmp";
    fs::path temp = target.parent_path() / name;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      temp_out = std::move(temp);
      return fd;
    }
    if (errno != EEXIST) throw_errno(errno, "create " + temp.string());
  }
  throw_errno(EEXIST, "create a temporary file for " + target.string());
}

void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string platform_id(const System& sys) {
  switch (sys.kind) {
    case SystemKind::macos:
      return "macos";
    case SystemKind::windows:
      return "windows";
    case SystemKind::other:
      break;
  }
  return sys.raw_id;
}

fs::path app_support_dir(const System& sys) {
  switch (sys.kind) {
    case SystemKind::macos:
      return created(sys.home / "Library" / "Application Support" / "Pexora");
    case SystemKind::windows:
      if (auto appdata = sys.env_nonempty("APPDATA")) return created(fs::path(*appdata) / "Pexora");
      return created(sys.home / "AppData" / "Roaming" / "Pexora");
    case SystemKind::other:
      break;
  }
  if (auto xdg = sys.env_nonempty("XDG_CONFIG_HOME")) return created(fs::path(*xdg) / "Pexora");
  return created(sys.home / ".config" / "Pexora");
}

fs::path logs_dir(const System& sys) {
  switch (sys.kind) {
    case SystemKind::macos:
      return created(sys.home / "Library" / "Logs" / "Pexora");
    case SystemKind::windows:
      if (auto local = sys.env_nonempty("LOCALAPPDATA"))
        return created(fs::path(*local) / "Pexora" / "logs");
      return created(sys.home / "AppData" / "Local" / "Pexora" / "logs");
    case SystemKind::other:
      break;
  }
  if (auto xdg = sys.env_nonempty("XDG_STATE_HOME"))
    return created(fs::path(*xdg) / "Pexora" / "logs");
  return created(sys.home / ".local" / "state" / "Pexora" / "logs");
}

fs::path auth_file(const System& sys) {
  return app_support_dir(sys) / "auth.json";
}
fs::path lock_file(const System& sys) {
  return app_support_dir(sys) / "companion.lock";
}
fs::path log_file(const System& sys) {
  return logs_dir(sys) / "companion.log";
}

void ensure_private_file(const fs::path& path, const System& sys) {
  if (sys.kind == SystemKind::windows) return;
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ec);
}

void ensure_private_dir(const fs::path& path, const System& sys) {
  if (sys.kind == SystemKind::windows) return;
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
}

void write_private_atomic(const fs::path& path, std::string_view bytes) {
  fs::path temp;
  const int fd = open_temp(path, temp);
  int err = 0;
  std::string step;
  try {
    write_all(fd, bytes, temp);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (::fsync(fd) != 0) {
    err = errno;
    step = "fsync ";
  }
  if (::close(fd) != 0 && err == 0) {
    err = errno;
    step = "close ";
  }
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
    err = errno;
    step = "rename to " + path.string() + " from ";
  }
  if (err != 0) {
    ::unlink(temp.c_str());
    throw_errno(err, step + temp.string());
  }
  sync_directory(path.parent_path());
}

}  // namespace pexora::paths
