/*
 * Decides where the engine keeps its settings, credentials, lock and logs on each platform, and
 * writes private files so that readers see either the old or the new content. A write goes to a
 * temporary file beside the target, is flushed and then renamed over it. The temporary's name
 * carries the writer's pid, which lets a later cleanup tell leftovers of dead processes from
 * writes in progress. Thin wrappers hide the differences between Windows and POSIX calls and
 * report failures through errno.
 */
#include "companion/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <optional>
#include <random>
#include <system_error>

namespace pexora::paths {

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
// Opened for writing on Windows: _commit (FlushFileBuffers) needs write access.
int sys_open_existing(const fs::path& p) {
  return ::_wopen(p.c_str(), _O_RDWR | _O_BINARY | _O_NOINHERIT);
}
// The CRT's spellings of the POSIX descriptor calls; paths are wide there.
int sys_open_excl(const fs::path& p) {
  // Exclusive creation fails with EEXIST if the name is taken, which open_temp relies on to try
  // another.
  return ::_wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}
int sys_write(int fd, const char* data, std::size_t n) {
  // _write takes an unsigned int count, so one call is limited to 1 GiB; write_all loops for the
  // rest.
  return ::_write(fd, data, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
}
int sys_fsync(int fd) {
  return ::_commit(fd);
}
int sys_close(int fd) {
  return ::_close(fd);
}
void sys_unlink(const fs::path& p) {
  ::_wunlink(p.c_str());
}
long sys_getpid() {
  return ::_getpid();
}
// rename() on Windows refuses an existing target; this replaces it, flushed through.
int sys_rename(const fs::path& from, const fs::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  // MoveFileExW does not set errno, but write_private_atomic reads it after a failure.
  errno = EACCES;
  return -1;
}
#else
int sys_open_existing(const fs::path& p) {
  return ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
}
int sys_open_excl(const fs::path& p) {
  return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}
ssize_t sys_write(int fd, const char* data, std::size_t n) {
  return ::write(fd, data, n);
}
int sys_fsync(int fd) {
  return ::fsync(fd);
}
int sys_close(int fd) {
  return ::close(fd);
}
void sys_unlink(const fs::path& p) {
  ::unlink(p.c_str());
}
long sys_getpid() {
  return ::getpid();
}
int sys_rename(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str());
}
#endif

fs::path created(const fs::path& dir) {
  fs::create_directories(dir);  // throws filesystem_error when it cannot
  return dir;
}

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// A write may take fewer bytes than offered: if 4 of 10 are written, the loop goes on with the
// remaining 6. An interrupted call is repeated.
void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const auto n = sys_write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "write " + path.string());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Temporary files are named ".<target name>.<pid>.<counter>.<random>.tmp", all three numbers
// decimal.
std::string temp_prefix(const fs::path& target) {
  return "." + target.filename().string() + ".";
}
constexpr std::string_view kTempSuffix = ".tmp";

// The writer's pid when the name is one of our temporaries for the target.
std::optional<long> temp_writer(std::string_view name, const fs::path& target) {
  // For the target auth.json, ".auth.json.412.0.99.tmp" is cut down to "412.0.99" and gives pid
  // 412. Names that do not fit the pattern exactly give nothing, so cleanup leaves them alone.
  const std::string prefix = temp_prefix(target);
  // The length check keeps prefix and suffix from overlapping, which would make the substring
  // length below wrap.
  if (name.size() < prefix.size() + kTempSuffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(kTempSuffix)) {
    return std::nullopt;
  }
  name = name.substr(prefix.size(), name.size() - prefix.size() - kTempSuffix.size());
  long pid = 0;
  for (int field = 0; field < 3; ++field) {
    // The last field takes all that is left, so a fourth number brings a dot into it and fails the
    // digit check.
    const auto dot = field < 2 ? name.find('.') : name.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const auto digits = name.substr(0, dot);
    if (digits.empty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    if (field == 0) pid = std::stol(std::string(digits));
    name.remove_prefix(std::min(name.size(), dot + 1));
  }
  return pid;
}

bool process_alive(long pid) {
#if defined(_WIN32)
  if (pid <= 0) return false;  // a positive long always fits a DWORD
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;  // exists, but not ours to query
  DWORD code = 0;
  // An open handle does not prove that the process runs, since a process object can outlive its
  // process; the exit code tells.
  const bool alive = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  ::CloseHandle(h);
  return alive;
#else
  // kill treats zero and negative pids as process groups, and a larger value would not survive the
  // cast.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 only checks that the process exists. EPERM means it does, under another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#endif
}

// Opens a fresh temporary file next to the target, owner-only from the start.
int open_temp(const fs::path& target, fs::path& temp_out) {
  // The counter separates writes within this process, the pid separates processes, and the random
  // number helps when a pid is used again.
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto name = temp_prefix(target) + std::to_string(sys_getpid()) + "." +
                      std::to_string(counter++) + "." + std::to_string(rd()) +
                      std::string(kTempSuffix);
    fs::path temp = target.parent_path() / name;
    const int fd = sys_open_excl(temp);
    if (fd >= 0) {
      temp_out = std::move(temp);
      return fd;
    }
    // Only a name collision is worth another try; anything else, such as a missing directory, is
    // thrown at once.
    if (errno != EEXIST) throw_errno(errno, "create " + temp.string());
  }
  throw_errno(EEXIST, "create a temporary file for " + target.string());
}

void sync_directory(const fs::path& dir) {
#if defined(_WIN32)
  (void)dir;  // NTFS makes a rename durable with the file's own flush (MOVEFILE_WRITE_THROUGH)
#else
  // A target without a directory part has an empty parent path, which stands for the current
  // directory.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failures are ignored here: the rename has already happened, and only its durability is at
  // stake.
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
#endif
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

// Creates the directory as well as naming it, so auth_file and lock_file also touch the disk and
// can throw. An environment variable that is set but empty falls through to the default under the
// home directory.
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

// Follows the same pattern as app_support_dir, but uses the platform's place for local state.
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

// Replaces the permission bits with exactly 0600. Errors are dropped, so callers cannot tell from
// this call whether the change took effect.
void ensure_private_file(const fs::path& path, const System& sys) {
  if (sys.kind == SystemKind::windows) return;
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ec);
}

// Owner-only like the file variant, but with the execute bit, without which the directory could
// not be entered.
void ensure_private_dir(const fs::path& path, const System& sys) {
  if (sys.kind == SystemKind::windows) return;
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
}

// Replaces the target in one step or throws and leaves it unchanged, except that a failure to
// flush the directory at the end is not reported. The target's directory must exist already.
void write_private_atomic(const fs::path& path, std::string_view bytes) {
  fs::path temp;
  const int fd = open_temp(path, temp);
  int err = 0;
  std::string step;
  try {
    write_all(fd, bytes, temp);
  } catch (...) {
    // Closed before the unlink, because Windows does not delete a file that is still open this
    // way.
    sys_close(fd);
    sys_unlink(temp);
    throw;
  }
  // The flush must come before the rename; otherwise a crash could leave the target's name on
  // content that never reached the disk.
  if (sys_fsync(fd) != 0) {
    err = errno;
    step = "fsync ";
  }
  // The descriptor is closed even after a failed flush, but the first error is the one reported.
  if (sys_close(fd) != 0 && err == 0) {
    err = errno;
    step = "close ";
  }
  if (err == 0 && sys_rename(temp, path) != 0) {
    err = errno;
    step = "rename to " + path.string() + " from ";
  }
  if (err != 0) {
    sys_unlink(temp);
    throw_errno(err, step + temp.string());
  }
  sync_directory(path.parent_path());
}

// Deletes temporaries of this target whose writer is gone. Those with this process's own pid count
// as stale too, left by an earlier process with the same pid, so this must not run while a write
// to the target is under way here.
void remove_stale_temporaries(const fs::path& target) {
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto writer = temp_writer(it->path().filename().string(), target);
    if (!writer || (*writer != sys_getpid() && process_alive(*writer))) continue;
    std::error_code ignored;
    // A directory that happens to match the name is left alone.
    if (it->is_regular_file(ignored)) fs::remove(it->path(), ignored);
  }
}

// Flushes an existing file as far as possible; a file that cannot be opened is skipped silently.
void sync_file(const fs::path& path) {
  const int fd = sys_open_existing(path);
  if (fd < 0) return;
  (void)sys_fsync(fd);
  sys_close(fd);
}

}  // namespace pexora::paths
