// The launch-at-login entry and the URL scheme entry.
#include "core/desktop_entries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/harness.hpp"

namespace pexora::shell {
namespace {

using namespace ::testing;
using namespace pexora::shell::test_support;

TEST(DesktopEntries, ExecArgument) {
  EXPECT_EQ(exec_argument("/usr/bin/pexora-companion"), "/usr/bin/pexora-companion");
  EXPECT_EQ(exec_argument("/opt/My Apps/pexora"), "\"/opt/My Apps/pexora\"");
  EXPECT_EQ(exec_argument("/a/$x\"y`z\\w%"), "\"/a/\\\\$x\\\\\"y\\\\`z\\\\\\\\w%%\"");
}

TEST(DesktopEntries, LaunchAtLoginIsWrittenAgainAtEveryStart) {
  TempDir tmp;
  Environment env;
  env.vars["HOME"] = tmp.path().string();
  const fs::path file = tmp.path() / ".config/autostart/pexora-companion.desktop";
  ASSERT_TRUE(enable_launch_at_login(env, "/usr/bin/pexora-companion"));
  const std::string text = read_file(file);
  EXPECT_THAT(text, StartsWith("[Desktop Entry]\nType=Application\nName=Pexora Companion\n"));
  EXPECT_THAT(text, HasSubstr("\nExec=/usr/bin/pexora-companion\n"));
  fs::remove(file);
  ASSERT_TRUE(enable_launch_at_login(env, "/usr/bin/pexora-companion"));
  EXPECT_EQ(read_file(file), text);

  env.vars["XDG_CONFIG_HOME"] = (tmp.path() / "cfg").string();
  EXPECT_EQ(autostart_file(env), tmp.path() / "cfg/autostart/pexora-companion.desktop");
  // A place that cannot be written reports failure.
  write_file(tmp.path() / "cfg", "file");
  EXPECT_FALSE(enable_launch_at_login(env, "/usr/bin/pexora-companion"));
}

TEST(DesktopEntries, SchemeHandlerHasANameOfItsOwnAndReplacesTheOneThatHidTheMenuEntry) {
  const std::string text = scheme_handler_entry("/usr/bin/pexora-companion");
  EXPECT_THAT(text, HasSubstr("\nTryExec=/usr/bin/pexora-companion\n"));
  EXPECT_THAT(text, HasSubstr("\nExec=/usr/bin/pexora-companion %u\n"));
  EXPECT_THAT(text, HasSubstr("\nNoDisplay=true\n"));
  EXPECT_THAT(text, HasSubstr("\nMimeType=x-scheme-handler/pexora;\n"));
  EXPECT_THAT(autostart_entry("/opt/a\\b"), HasSubstr("\nTryExec=/opt/a\\\\b\n"));

  TempDir tmp;
  Environment env;
  env.vars["HOME"] = tmp.path().string();
  EXPECT_EQ(user_applications_file(env),
            tmp.path() / ".local/share/applications/pexora-companion-links.desktop");

  // The entry earlier versions wrote under the package entry's name goes; a file of the same
  // name that the user made stays.
  const fs::path legacy = tmp.path() / ".local/share/applications/pexora-companion.desktop";
  const std::string old_entry =
      "[Desktop Entry]\nType=Application\nName=Pexora Companion\nExec=/usr/bin/pexora-companion "
      "%u\nNoDisplay=true\nMimeType=x-scheme-handler/pexora;\n";
  const std::string users_own =
      "[Desktop Entry]\nType=Application\nName=Pexora Companion\nExec=/usr/bin/pexora-companion "
      "--my-flag\n";
  fs::create_directories(legacy.parent_path());
  write_file(legacy, users_own);
  EXPECT_FALSE(remove_legacy_scheme_handler(env));
  EXPECT_EQ(read_file(legacy), users_own);
  write_file(legacy, old_entry);
  EXPECT_TRUE(remove_legacy_scheme_handler(env));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_FALSE(remove_legacy_scheme_handler(env));
}

}  // namespace
}  // namespace pexora::shell
