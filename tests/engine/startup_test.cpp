// The engine as a program: port choice, the single-instance claim, the lock file, shutdown.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "engine/foreign_listener.hpp"
#include "pexora/config.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"

namespace pexora::testing {
namespace {

using ::testing::HasSubstr;

const std::string kPortInUseLine =
    " is already in use by another application. Quit that app or set "
    "PEXORA_COMPANION_PORT to a free port.";

TEST(EngineStartup, PortComesFromTheFirstNonEmptyVariable) {
  // "{port}" stands for the free port of the run. (The fallback to 8765 is covered by the unit
  // tests, so these runs never touch the real default port.)
  struct Case {
    std::optional<std::string> pexora, legacy;
  };
  const std::vector<Case> cases = {
      {"{port}", std::nullopt}, {"", "{port}"}, {" {port} ", "1"}, {std::nullopt, "{port}"}};
  for (const Case& c : cases) {
    UserDirs dirs;
    const std::string port = std::to_string(free_port());
    auto fill = [&](std::string v) {
      return std::regex_replace(v, std::regex("\\{port\\}"), port);
    };
    std::map<std::string, std::optional<std::string>> env;
    if (c.pexora) env["PEXORA_COMPANION_PORT"] = fill(*c.pexora);
    if (c.legacy) env["GORVEL_COMPANION_PORT"] = fill(*c.legacy);
    EngineProcess engine(dirs, env);
    EXPECT_TRUE(engine.wait_ready(std::stoi(port))) << engine.stderr_text();
    EXPECT_THAT(engine.stderr_text(), HasSubstr("listening on 127.0.0.1:" + port + " (linux)"));
  }
}

TEST(EngineStartup, WritesTheLockFileAndRemovesItOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    UserDirs dirs;
    int port = free_port();
    EngineProcess engine(dirs, {{"PEXORA_COMPANION_PORT", std::to_string(port)}});
    ASSERT_TRUE(engine.wait_ready(port)) << engine.stderr_text();
    const std::string lock = read_file(dirs.lock_file());
    const std::regex shape(
        R"(\{"pid": (\d+), "port": (\d+), "started_at": (\d+), "platform": "linux"\}\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lock, m, shape)) << lock;
    EXPECT_EQ(std::stoi(m[1]), engine.pid());
    EXPECT_EQ(std::stoi(m[2]), port);
    EXPECT_NEAR(std::stoll(m[3]), static_cast<long long>(::time(nullptr)), 60);
    EXPECT_EQ(std::filesystem::status(dirs.lock_file()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(
        std::filesystem::status(dirs.app_support()).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_all);

    engine.signal(sig);
    EXPECT_EQ(engine.wait_exit(), 0);
    EXPECT_FALSE(std::filesystem::exists(dirs.lock_file()));
  }
}

TEST(EngineStartup, ShutdownLeavesALockFileThatIsNotOurs) {
  struct Case {
    std::string content;
    bool info_line;
  };
  for (const Case& c : {Case{R"({"pid": 1, "port": 1, "started_at": 1, "platform": "linux"})"
                             "\n",
                             false},
                        Case{"not json", true}}) {
    UserDirs dirs;
    int port = free_port();
    EngineProcess engine(dirs, {{"PEXORA_COMPANION_PORT", std::to_string(port)}});
    ASSERT_TRUE(engine.wait_ready(port));
    write_file(dirs.lock_file(), c.content);
    engine.signal(SIGTERM);
    EXPECT_EQ(engine.wait_exit(), 0);
    EXPECT_EQ(read_file(dirs.lock_file()), c.content);
    const bool logged = engine.stderr_text().find("Could not remove companion lock file cleanly") !=
                        std::string::npos;
    EXPECT_EQ(logged, c.info_line);
  }
}

TEST(EngineStartup, ReplacesAStaleLockFile) {
  UserDirs dirs;
  int port = free_port();
  write_file(dirs.lock_file(), R"({"pid": 999999, "port": 1, "started_at": 1, "platform": "linux"})"
                               "\n");
  EngineProcess engine(dirs, {{"PEXORA_COMPANION_PORT", std::to_string(port)}});
  ASSERT_TRUE(engine.wait_ready(port));
  EXPECT_THAT(read_file(dirs.lock_file()),
              HasSubstr("\"pid\": " + std::to_string(engine.pid()) + ","));
}

// A kill during an atomic write leaves its temporary behind. The next start removes those of
// our own files whose writer is gone, and nothing else.
TEST(EngineStartup, RemovesTemporariesOfKilledWritesAndNothingElse) {
  UserDirs dirs;
  int port = free_port();
  const pid_t child = ::fork();  // once reaped, its pid belongs to no process
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string gone = std::to_string(child), live = std::to_string(::getpid());
  const std::vector<std::string> stale = {".auth.json." + gone + ".0.2816394173.tmp",
                                          ".companion.lock." + gone + ".3.42.tmp"};
  const std::vector<std::string> kept = {
      ".auth.json." + live + ".0.1.tmp",  // its writer still runs
      ".auth.json." + gone + ".0.tmp",
      ".auth.json." + gone + ".0.1.tmp.bak",
      ".auth.json." + gone + ".x.1.tmp",
      "auth.json." + gone + ".0.1.tmp",
      ".other.json." + gone + ".0.1.tmp",
      ".auth.json.." + gone + ".0.1.tmp",
      "notes.txt"};
  for (const auto& name : stale) write_file(dirs.app_support() / name, "{\"token\": \"t\"}");
  for (const auto& name : kept) write_file(dirs.app_support() / name, "x");
  EngineProcess engine(dirs, {{"PEXORA_COMPANION_PORT", std::to_string(port)}});
  ASSERT_TRUE(engine.wait_ready(port)) << engine.stderr_text();
  for (const auto& name : stale)
    EXPECT_FALSE(std::filesystem::exists(dirs.app_support() / name)) << name;
  for (const auto& name : kept)
    EXPECT_TRUE(std::filesystem::exists(dirs.app_support() / name)) << name;
}

TEST(EngineStartup, SecondEngineExitsZeroAndLeavesTheLockFile) {
  UserDirs dirs;
  int port = free_port();
  EngineProcess first(dirs, {{"PEXORA_COMPANION_PORT", std::to_string(port)}});
  ASSERT_TRUE(first.wait_ready(port));
  const std::string lock = read_file(dirs.lock_file());
  const std::string auth = read_file(dirs.auth_file());
  std::filesystem::remove(dirs.auth_file());

  EngineProcess second(dirs, {{"PEXORA_COMPANION_PORT", std::to_string(port)}});
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_THAT(second.stderr_text(),
              HasSubstr("INFO pexora.companion: Pexora Companion already running on 127.0.0.1:" +
                        std::to_string(port) + " — exiting."));
  EXPECT_EQ(read_file(dirs.lock_file()), lock);
  // The second engine created new credentials; the first keeps the ones it loaded.
  const std::string fresh = read_file(dirs.auth_file());
  EXPECT_FALSE(fresh.empty());
  EXPECT_NE(fresh, auth);
  auto old_token = nlohmann::json::parse(auth)["token"].get<std::string>();
  auto reply = http_post(port, "/auth/pair-code", std::nullopt, old_token);
  EXPECT_EQ(reply.status, 200) << reply.body;
}

TEST(EngineStartup, ForeignProgramOnThePortExitsTwo) {
  struct Case {
    std::string name;
    std::string reply;
    std::chrono::milliseconds delay{0};
  };
  const std::vector<Case> cases = {
      {"not found", http_reply(404, R"({"companion": true})")},
      {"not json", http_reply(200, "<html>hello</html>")},
      {"companion as text", http_reply(200, R"({"companion": "true"})")},
      {"companion as number", http_reply(200, R"({"companion": 1})")},
      {"too slow", http_reply(200, R"({"companion": true})"), std::chrono::milliseconds(1500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserDirs dirs;
    int port = free_port();
    ForeignListener foreign(port, c.reply, c.delay);
    ASSERT_TRUE(foreign.ok());
    EngineProcess engine(dirs, {{"PEXORA_COMPANION_PORT", std::to_string(port)}});
    EXPECT_EQ(engine.wait_exit(), 2);
    EXPECT_THAT(engine.stderr_text(),
                HasSubstr("ERROR pexora.companion: Port " + std::to_string(port) + kPortInUseLine));
    EXPECT_FALSE(std::filesystem::exists(dirs.lock_file()));
  }
}

TEST(EngineStartup, AnswerOfAnEngineOfOursCountsAsRunning) {
  UserDirs dirs;
  int port = free_port();
  ForeignListener ours(port, http_reply(200, R"({"companion": true, "busy": null})"));
  EngineProcess engine(dirs, {{"PEXORA_COMPANION_PORT", std::to_string(port)}});
  EXPECT_EQ(engine.wait_exit(), 0);
}

// A socket bound to 127.0.0.1 at the port, without listening (or -1); the caller closes it.
int bind_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// In both, the port probe finds nothing that accepts and the bind then fails: the engine names
// the cause, and leaves no lock file.
TEST(EngineStartup, PortTakenBetweenProbeAndBindExitsTwo) {
  UserDirs dirs;
  const int port = free_port();
  const int holder = bind_loopback(port);  // bound, not listening: connections are refused
  ASSERT_GE(holder, 0);
  EngineProcess engine(dirs, {{"PEXORA_COMPANION_PORT", std::to_string(port)}});
  EXPECT_EQ(engine.wait_exit(), 2);
  EXPECT_THAT(engine.stderr_text(),
              HasSubstr("ERROR pexora.companion: Port " + std::to_string(port) + kPortInUseLine));
  EXPECT_FALSE(std::filesystem::exists(dirs.lock_file()));
  ::close(holder);
}

TEST(EngineStartup, BindRefusedForAnotherReasonExitsOneAndSaysWhy) {
  // A port below 1024 that nothing holds (this process can bind it).
  int port = 1023, probe = -1;
  for (; port > 900 && (probe = bind_loopback(port)) < 0; --port) {
  }
  if (probe < 0) GTEST_SKIP() << "no free port below 1024";
  ::close(probe);
  UserDirs dirs;
  std::unique_ptr<EngineProcess> engine;
  bool dropped = true;
  // The capability bounding set belongs to the thread and passes to the children it starts: a
  // thread of its own gives up the right to bind such ports, for the engine alone.
  std::exception_ptr failure;
  std::thread([&] {
    if (::geteuid() == 0) dropped = ::prctl(PR_CAPBSET_DROP, CAP_NET_BIND_SERVICE, 0, 0, 0) == 0;
    if (!dropped) return;
    try {
      engine = std::make_unique<EngineProcess>(
          dirs, std::map<std::string, std::optional<std::string>>{
                    {"PEXORA_COMPANION_PORT", std::to_string(port)}});
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
  if (!dropped) GTEST_SKIP() << "cannot drop CAP_NET_BIND_SERVICE";
  EXPECT_EQ(engine->wait_exit(), 1);
  const std::string err = engine->stderr_text();
  EXPECT_THAT(err, HasSubstr("ERROR pexora.companion: Pexora Companion could not start\n"
                             "std::system_error: Cannot listen on 127.0.0.1:" +
                             std::to_string(port) + ": Permission denied\n"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("already in use")));
  EXPECT_FALSE(std::filesystem::exists(dirs.lock_file()));
}

TEST(EngineStartup, ConnectionCapFollowsTheOpenFileLimitAndANewcomerIsAlwaysServed) {
  struct Case {
    std::uint64_t open_files;  // soft and hard: the engine cannot raise it
    int idle;                  // connections held open before the newcomer
    bool all_fit;              // the cap sized from the limit holds every one of them
  };
  // 1024 is a common default soft limit; 600 idle connections were more than a fixed cap held,
  // and each one evicted made the flood reconnect in front of the newcomer.
  const std::vector<Case> cases = {{64, 100, false}, {1024, 600, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open_files);
    UserDirs dirs;
    int port = free_port();
    EngineProcess engine(dirs, {{"PEXORA_COMPANION_PORT", std::to_string(port)}}, c.open_files);
    ASSERT_TRUE(engine.wait_ready(port)) << engine.stderr_text();
    const auto first_idle = std::chrono::steady_clock::now();
    std::vector<int> idle;
    idle.reserve(static_cast<std::size_t>(c.idle));
    for (int i = 0; i < c.idle; ++i) idle.push_back(connect_loopback(port));
    // Until the 15 s request timeout closes an idle connection, only an eviction can make
    // room: an answer within that time shows the newcomer did not wait for the timeout.
    const auto left = std::chrono::seconds(15) - (std::chrono::steady_clock::now() - first_idle);
    const HttpResponse reply =
        http(port, HttpRequest{}, std::chrono::duration_cast<std::chrono::milliseconds>(left));
    EXPECT_EQ(reply.status, 200) << engine.stderr_text();
    // An evicted connection's end has arrived by now: it was closed before the newcomer was
    // accepted.
    int evicted = 0;
    for (int fd : idle) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) ++evicted;
      ::close(fd);
    }
    if (c.all_fit)
      EXPECT_EQ(evicted, 0);
    else
      EXPECT_GT(evicted, 0);
  }
}

// Every file and folder under `root`, as paths relative to it.
std::vector<std::string> tree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    out.push_back(std::filesystem::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Questions on the command line are answered without configuring anything: no log, no
// credentials, no lock file, no port.
TEST(EngineCommandLine, HelpAndVersionAnswerAndTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // what standard output holds, in part; standard error then holds nothing
    const char* err;  // what standard error holds, in part; standard output then holds nothing
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "pexora-engine ", nullptr},
      {{"--help"}, 0, "PEXORA_COMPANION_PARENT_PID", nullptr},
      {{"-h"}, 0, "127.0.0.1 port 8765", nullptr},
      {{"--verbose"}, 2, nullptr, "pexora-engine: unknown argument: --verbose\n\nUsage: "},
      {{"--version", "--help"}, 2, nullptr, "unknown argument: --version\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    UserDirs dirs;
    const int port = free_port();
    std::vector<std::string> command = {engine_binary().string()};
    command.insert(command.end(), c.args.begin(), c.args.end());
    EngineProcess engine(command, dirs, {{"PEXORA_COMPANION_PORT", std::to_string(port)}});
    EXPECT_EQ(engine.wait_exit(), c.status);
    if (c.out) {
      EXPECT_THAT(engine.stdout_text(), HasSubstr(c.out));
      EXPECT_EQ(engine.stderr_text(), "");
    } else {
      EXPECT_THAT(engine.stderr_text(), HasSubstr(c.err));
      EXPECT_EQ(engine.stdout_text(), "");
    }
    EXPECT_EQ(tree(dirs.root.path()), std::vector<std::string>{"home"});  // made by the test
  }
  // The whole version answer.
  UserDirs dirs;
  EngineProcess version({engine_binary().string(), "--version"}, dirs, {});
  EXPECT_EQ(version.wait_exit(), 0);
  EXPECT_EQ(version.stdout_text(), "pexora-engine " + std::string(config::version) + "\n");
}

// The shell keeps the engine's standard error for crash output only and asks for the log in
// companion.log alone.
TEST(EngineStartup, TheLogCopyOnStandardErrorCanBeTurnedOff) {
  UserDirs dirs;
  const int port = free_port();
  EngineProcess engine(dirs, {{"PEXORA_COMPANION_PORT", std::to_string(port)},
                              {"PEXORA_COMPANION_LOG_STDERR", "0"}});
  ASSERT_TRUE(engine.wait_ready(port)) << engine.stderr_text();
  engine.signal(SIGTERM);
  EXPECT_EQ(engine.wait_exit(), 0);
  EXPECT_THAT(read_file(dirs.logs() / "companion.log"),
              HasSubstr("listening on 127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(engine.stderr_text(), "");
}

// The shell names itself in PEXORA_COMPANION_PARENT_PID; killed in a way it cannot handle, it
// takes its engine with it, and the engine stops as on SIGTERM: lock file removed, status 0.
TEST(EngineStartup, EndsWithTheParentThatNamedItself) {
  // The engine, orphaned, becomes this process's child, so that its exit status can be read.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  UserDirs dirs;
  const int port = free_port();
  const std::filesystem::path pid_file = dirs.root.path() / "engine.pid";
  // The parent: a shell that starts the engine naming itself, then waits.
  EngineProcess parent(
      {"/bin/sh", "-c", R"(PEXORA_COMPANION_PARENT_PID=$$ "$0" & echo $! > "$1"; wait)",
       engine_binary().string(), pid_file.string()},
      dirs, {{"PEXORA_COMPANION_PORT", std::to_string(port)}});
  ASSERT_TRUE(parent.wait_ready(port)) << parent.stderr_text();
  std::string written;
  for (int i = 0; i < 2000 && !written.ends_with('\n'); ++i) {  // the shell writes it at once
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    written = read_file(pid_file);
  }
  const pid_t engine = std::stoi(written);
  ASSERT_TRUE(std::filesystem::exists(dirs.lock_file()));

  parent.signal(SIGKILL);
  EXPECT_EQ(parent.wait_exit(), 128 + SIGKILL);
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 2000 && ended == 0; ++i) {  // at most 20 s
    ended = ::waitpid(engine, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == 0) {
    ::kill(engine, SIGKILL);
    ::waitpid(engine, nullptr, 0);
  }
  ASSERT_EQ(ended, engine) << "the engine outlived its parent";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::filesystem::exists(dirs.lock_file()));
}

// A parent that is gone before the engine could tie itself to it: the engine leaves at once,
// without claiming the port. A value that names no process is ignored.
TEST(EngineStartup, ParentPidAlreadyGoneOrNotANumber) {
  struct Case {
    const char* value;
    bool serves;
    const char* line;
  };
  // 1 is not the engine's parent: the test is.
  const std::vector<Case> cases = {
      {"1", false, "INFO pexora.companion: The parent process 1 has ended already — exiting.\n"},
      {"12ab", true,
       "WARNING pexora.companion: Ignored PEXORA_COMPANION_PARENT_PID=12ab: not a process id\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    UserDirs dirs;
    const int port = free_port();
    EngineProcess engine(dirs, {{"PEXORA_COMPANION_PORT", std::to_string(port)},
                                {"PEXORA_COMPANION_PARENT_PID", c.value}});
    if (c.serves) {
      EXPECT_TRUE(engine.wait_ready(port)) << engine.stderr_text();
    } else {
      EXPECT_EQ(engine.wait_exit(), 0);
      EXPECT_FALSE(std::filesystem::exists(dirs.lock_file()));
    }
    const std::string log = read_file(dirs.logs() / "companion.log");
    EXPECT_THAT(log, HasSubstr(c.line));
    EXPECT_EQ(log.find("listening on") != std::string::npos, c.serves) << log;
  }
}

}  // namespace
}  // namespace pexora::testing
