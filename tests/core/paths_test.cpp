/*
 * Checks where the program keeps its files on each kind of system, who may access them, and how a
 * private file is replaced. The systems are fakes built from a kind, a home directory and a map of
 * environment variables, so the rules for several platforms run on one machine, inside a temporary
 * directory. Asking for a path also creates its directory, and the table test relies on that. The
 * permission and write tests use real files and read their modes back.
 */
#include "companion/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <system_error>

#include "support.hpp"

namespace pexora {
namespace {

namespace fs = std::filesystem;
using testing::fake_system;
using testing::TempDir;

// One row of the table: the faked system and its environment go in, the platform id and the two
// directories are expected out.
struct DirCase {
  const char* name;
  SystemKind kind;
  std::map<std::string, std::string> env;  // values relative to the temp dir when not empty
  const char* platform;
  const char* app_support;  // relative to the temp dir
  const char* logs;
};

class PathsTable : public ::testing::TestWithParam<DirCase> {};

TEST_P(PathsTable, DirectoriesPerSystemAreComputedAndCreated) {
  const DirCase& c = GetParam();
  TempDir tmp;
  std::map<std::string, std::string> env;
  // An empty value has to stay empty. Joined to the temporary directory it would become a usable
  // path, and the rows about empty variables would test nothing.
  for (const auto& [k, v] : c.env) env[k] = v.empty() ? v : (tmp.path() / v).string();
  const System sys = fake_system(c.kind, tmp / "home", env);

  EXPECT_EQ(paths::platform_id(sys), c.platform);
  // The call itself creates the directory; nothing else in this test does, so the is_directory
  // checks below prove it.
  const fs::path app = paths::app_support_dir(sys);
  const fs::path logs = paths::logs_dir(sys);
  EXPECT_EQ(app, tmp / c.app_support);
  EXPECT_EQ(logs, tmp / c.logs);
  EXPECT_TRUE(fs::is_directory(app));
  EXPECT_TRUE(fs::is_directory(logs));

  EXPECT_EQ(paths::auth_file(sys), app / "auth.json");
  EXPECT_EQ(paths::lock_file(sys), app / "companion.lock");
  EXPECT_EQ(paths::log_file(sys), logs / "companion.log");

  // Computed on every call: a removed directory comes back.
  fs::remove_all(app);
  // Asking for the lock file's path is enough to bring its parent directory back after the
  // removal.
  EXPECT_EQ(paths::lock_file(sys).parent_path(), app);
  EXPECT_TRUE(fs::is_directory(app));
}

// Some rows also set a variable that belongs to another system, such as XDG_CONFIG_HOME for macos
// or APPDATA for other_fallback, to show that it has no effect. An empty variable counts as unset
// and leads to the default below home. The row names become test names, so they are limited to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Systems, PathsTable,
                         ::testing::Values(DirCase{"macos",
                                                   SystemKind::macos,
                                                   {{"XDG_CONFIG_HOME", "xdg"}},
                                                   "macos",
                                                   "home/Library/Application Support/Pexora",
                                                   "home/Library/Logs/Pexora"},
                                           DirCase{"windows_env",
                                                   SystemKind::windows,
                                                   {{"APPDATA", "roam"}, {"LOCALAPPDATA", "local"}},
                                                   "windows",
                                                   "roam/Pexora",
                                                   "local/Pexora/logs"},
                                           DirCase{"windows_empty_appdata",
                                                   SystemKind::windows,
                                                   {{"APPDATA", ""}},
                                                   "windows",
                                                   "home/AppData/Roaming/Pexora",
                                                   "home/AppData/Local/Pexora/logs"},
                                           DirCase{"other_xdg",
                                                   SystemKind::other,
                                                   {{"XDG_CONFIG_HOME", "cfg"},
                                                    {"XDG_STATE_HOME", "state"}},
                                                   "linux",
                                                   "cfg/Pexora",
                                                   "state/Pexora/logs"},
                                           DirCase{"other_fallback",
                                                   SystemKind::other,
                                                   {{"XDG_CONFIG_HOME", ""}, {"APPDATA", "roam"}},
                                                   "linux",
                                                   "home/.config/Pexora",
                                                   "home/.local/state/Pexora/logs"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Keeps the nine read, write and execute bits and drops set-id and sticky bits, so results compare
// directly with fs::perms values.
fs::perms mode(const fs::path& p) {
  return fs::status(p).permissions() & fs::perms::all;
}

TEST(PathsPrivate, OwnerOnlyEverywhereButWindows) {
  TempDir tmp;
  const fs::path dir = tmp / "d";
  const fs::path file = tmp / "f";
  fs::create_directory(dir);
  testing::write_file(file, "x");
  fs::permissions(dir, fs::perms::all);
  fs::permissions(file, fs::perms::all);

  // The Windows calls come first, while both paths are still wide open. After the other system's
  // calls the modes would be narrow, and an unchanged mode would no longer show that Windows
  // leaves them alone.
  const System windows = fake_system(SystemKind::windows, tmp.path());
  paths::ensure_private_dir(dir, windows);
  paths::ensure_private_file(file, windows);
  EXPECT_EQ(mode(dir), fs::perms::all);
  EXPECT_EQ(mode(file), fs::perms::all);

  const System other = fake_system(SystemKind::other, tmp.path());
  paths::ensure_private_dir(dir, other);
  paths::ensure_private_file(file, other);
  // The directory keeps its execute bit, which its owner needs to enter it; the file gets read and
  // write alone.
  EXPECT_EQ(mode(dir), fs::perms::owner_all);
  EXPECT_EQ(mode(file), fs::perms::owner_read | fs::perms::owner_write);

  // A missing path is no failure.
  paths::ensure_private_file(tmp / "missing", other);
}

TEST(PathsAtomicWrite, ReplacesOwnerOnlyAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const fs::path target = tmp / "auth.json";
  // Longer than the new text, so overwriting in place without truncation would leave a visible
  // tail.
  testing::write_file(target, "old contents that are longer");
  fs::permissions(target, fs::perms::all);

  // The umask belongs to the whole process, so the old value is kept and put back right after the
  // write.
  const mode_t old_umask = ::umask(0);  // even a permissive umask must not open the file up
  paths::write_private_atomic(target, "new");
  ::umask(old_umask);

  EXPECT_EQ(testing::read_file(target), "new");
  EXPECT_EQ(mode(target), fs::perms::owner_read | fs::perms::owner_write);
  // The target is the sole entry left, so the file used on the way has been renamed or removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(PathsAtomicWrite, FailureThrowsAndLeavesTheOldFile) {
  TempDir tmp;
  // The parent directory is not created on demand; its absence is an error.
  EXPECT_THROW(paths::write_private_atomic(tmp / "missing-dir" / "f", "x"), std::system_error);

  // A directory in the target's place cannot be replaced by a file.
  fs::create_directory(tmp / "taken");
  testing::write_file(tmp / "taken" / "inner", "keep");
  EXPECT_THROW(paths::write_private_atomic(tmp / "taken", "x"), std::system_error);
  EXPECT_EQ(testing::read_file(tmp / "taken" / "inner"), "keep");
  // One entry, "taken", covers both failures: no temporary file stays behind, and missing-dir was
  // not created.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace pexora
