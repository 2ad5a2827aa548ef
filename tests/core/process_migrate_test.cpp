/*
 * Tests the launching of child programs with a time limit, and the removal of old macOS
 * LaunchAgents that is built on it. The first group runs real shell commands and then checks that
 * no child of the test process is left unreaped. The migration tests pass in a runner that records
 * its calls and returns prepared results, so launchctl is not run; the last one passes run_program
 * itself. Their effects are read from the recorded calls, the plist files in a temporary home and
 * the log file.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>

#include "base/log.hpp"
#include "base/log_sinks.hpp"
#include "companion/migrate.hpp"
#include "companion/process.hpp"
#include "support.hpp"

namespace pexora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fake_system;
using testing::TempDir;

// With WNOHANG, waitpid returns 0 for a child still running and a pid for one that ended unreaped.
// It gives -1 with ECHILD when the process has no children at all.
void expect_no_children() {
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Whether a process is still alive (a zombie waiting for someone else's reap counts as gone).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The line looks like "42 (sleep) S 1 ...". The name may itself contain spaces or parentheses,
  // so the last ')' is the reliable mark, and the state letter stands two characters after it. A
  // missing file means the process is gone.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST(RunProgram, CapturesOutputAndExitCodeWithoutAShell) {
  auto r = run_program({"sh", "-c", "echo out; echo err >&2; exit 3"}, 30s);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  // Both streams arrive in one string. Their order is not checked, so each text is searched for on
  // its own.
  EXPECT_NE(r.output.find("out\n"), std::string::npos);
  EXPECT_NE(r.output.find("err\n"), std::string::npos);

  // Arguments reach the program as they are: no shell expands them.
  r = run_program({"echo", "$HOME", "a b", "*"}, 30s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "$HOME a b *\n");

  // Standard input is empty rather than the caller's.
  r = run_program({"cat"}, 30s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "");
  expect_no_children();
}

TEST(RunProgram, MissingProgramIsNotStarted) {
  const auto r = run_program({"pexora-no-such-program-here"}, 30s);
  EXPECT_FALSE(r.started);
  // An empty argument list is reported like a missing program, through started, not by an
  // exception.
  EXPECT_FALSE(run_program({}, 30s).started);
  expect_no_children();
}

TEST(RunProgram, TimeLimitKillsTheWholeGroup) {
  TempDir tmp;
  const auto pids = tmp / "pids";
  // The shell puts sleep in the background and then waits, so both are alive when the 500 ms run
  // out. The pid goes to a file to keep the output exactly "started\n".
  const auto r = run_program(
      {"sh", "-c", "sleep 60 & echo $! > " + pids.string() + "; echo started; wait"}, 500ms);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.output, "started\n");
  expect_no_children();
  const pid_t grandchild = std::stoi(testing::read_file(pids));
  // The sleep is a grandchild, so waitpid cannot report on it. Its end is polled instead, for up
  // to 200 * 50 ms = 10 s.
  for (int i = 0; i < 200 && alive(grandchild); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(alive(grandchild));
}

TEST(RunProgram, EndsWhenTheChildEndsEvenIfItsChildrenHoldTheOutput) {
  // The background sleep inherits the output, so end of file does not come when the shell exits;
  // the run has to end on the exit of the shell itself.
  const auto r = run_program({"sh", "-c", "sleep 60 & echo $!; echo done"}, 120s);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  const auto newline = r.output.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_EQ(r.output.substr(newline + 1), "done\n");
  // Holds even though the sleep is still running, because its parent was the shell and not this
  // process.
  expect_no_children();
  ::kill(std::stoi(r.output.substr(0, newline)), SIGKILL);  // the straggler is not ours to wait for
}

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::reset_logging_for_tests();
    logging::configure_logging(spdlog::level::info, false, tmp / "companion.log");
  }
  void TearDown() override { logging::reset_logging_for_tests(); }
  std::string log_text() { return testing::read_file(tmp / "companion.log"); }
  fs::path plist(const std::string& label) {
    return tmp / "home" / "Library" / "LaunchAgents" / (label + ".plist");
  }

  struct Call {
    std::vector<std::string> argv;
    std::chrono::milliseconds limit;
  };
  // Results are looked up by the last argument, which for launchctl bootout is the service target.
  // A target without an entry counts as started, in time and with exit code 0. The runner captures
  // this, so it must not outlive the fixture.
  migrate::Runner recording_runner(std::map<std::string, ProgramResult> results) {
    return [this, results](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
      calls.push_back({argv, limit});
      const auto it = results.find(argv.back());
      if (it != results.end()) return it->second;
      return ProgramResult{true, false, 0, ""};
    };
  }

  TempDir tmp;
  std::vector<Call> calls;
};

TEST_F(MigrateTest, OnlyOnMacos) {
  // The label "x" serves just to get the directory; no such plist is written.
  fs::create_directories(plist("x").parent_path());
  // A plist that would be removed on macOS has to be there, or its survival would prove nothing.
  testing::write_file(plist("com.pexora.companion"), "plist");
  for (auto kind : {SystemKind::windows, SystemKind::other})
    migrate::migrate_legacy_services(fake_system(kind, tmp / "home"), recording_runner({}));
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(fs::exists(plist("com.pexora.companion")));
  EXPECT_EQ(log_text(), "");
}

TEST_F(MigrateTest, BootsOutBothLabelsAndRemovesTheirPlists) {
  fs::create_directories(plist("x").parent_path());
  testing::write_file(plist("com.pexora.companion"), "plist");
  testing::write_file(plist("com.other.app"), "not ours");
  const std::string gui = "gui/" + std::to_string(::getuid()) + "/";

  // The second label is made to run into its time limit, so that one success and one failure pass
  // through the same call. It has no plist either, which must not stop the migration.
  migrate::migrate_legacy_services(
      fake_system(SystemKind::macos, tmp / "home"),
      recording_runner({{gui + "com.gorvel.companion", ProgramResult{true, true, -1, ""}}}));

  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv,
            (std::vector<std::string>{"launchctl", "bootout", gui + "com.pexora.companion"}));
  EXPECT_EQ(calls[1].argv,
            (std::vector<std::string>{"launchctl", "bootout", gui + "com.gorvel.companion"}));
  EXPECT_EQ(calls[0].limit, 10s);
  EXPECT_FALSE(fs::exists(plist("com.pexora.companion")));
  EXPECT_TRUE(fs::exists(plist("com.other.app")));

  const std::string log = log_text();
  EXPECT_NE(log.find("INFO pexora.companion: Removed legacy LaunchAgent " +
                     plist("com.pexora.companion").string() + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO pexora.companion: launchctl bootout for com.gorvel.companion failed or "
                     "was unnecessary\n"),
            std::string::npos)
      << log;
  // The label that was booted out successfully must not get the failure line.
  EXPECT_EQ(log.find("com.pexora.companion failed"), std::string::npos);
}

TEST_F(MigrateTest, QuietWhenNothingIsLeftAndLogsARemovalFailure) {
  // A non-zero exit status of launchctl (nothing to boot out) is not logged.
  migrate::migrate_legacy_services(fake_system(SystemKind::macos, tmp / "home"),
                                   recording_runner({{"any", ProgramResult{true, false, 3, ""}}}));
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(log_text(), "");

  // A launchctl that cannot be started is logged; a plist that cannot be removed too.
  fs::create_directories(plist("com.gorvel.companion") / "inside");
  // The plist path is now a directory with something inside, which a plain file removal cannot
  // delete.
  calls.clear();
  // Uses the real runner, so on a machine without launchctl the program cannot start, and that
  // must be logged just like a run that timed out.
  migrate::migrate_legacy_services(fake_system(SystemKind::macos, tmp / "home"), run_program);
  const std::string log = log_text();
  EXPECT_NE(log.find("Could not remove " + plist("com.gorvel.companion").string() + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("launchctl bootout for com.pexora.companion failed or was unnecessary"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace pexora
