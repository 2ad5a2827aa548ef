// The engine supervisor: back-off, counters, probes, the child's states, start-up and output.
#include "core/supervisor.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <functional>
#include <future>
#include <thread>

#include "core/engine_locator.hpp"
#include "core/status_bridge.hpp"
#include "shell/harness.hpp"

namespace pexora::shell {
namespace {

using namespace ::testing;
using namespace pexora::shell::test_support;

// Keeps order and duplicates, so callers can count matches as well as compare them.
std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& s) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find(s) != std::string::npos) out.push_back(l);
  }
  return out;
}

// Runs the supervisor until it has asked for `pauses` pauses.
void supervise(Harness& h, std::size_t pauses) {
  // The limit counts the pauses the clock has recorded. That many return normally and the next one
  // is recorded too, then throws StopLoop: a limit of 2 leaves three entries in sleeps(). Without
  // it the supervisor's loop would not end.
  h.clock.stop_after(pauses);
  EXPECT_THROW(h.run(supervise_engine(h.app)), StopLoop);
  // Lifts the limit, so later work on the same harness can pause without a StopLoop.
  h.clock.stop_after(std::nullopt);
}

// The limit of 18 is eight rounds of check and back-off plus the two checks that give up. The 19th
// pause ends the loop, which gives the 19 entries compared below.
TEST(Supervisor, CrashingEngineIsRestartedWithBackoffThenGivenUp) {
  Harness h;
  h.starter.answer = exited();  // every engine dies at once
  // A dead child is already in place, so the first check sees a crash and not a missing child.
  store_scripted(h, exited());
  supervise(h, 2 * 8 + 2);

  std::vector<long> expected;
  // The back-off doubles from 500 ms and stays at 8000 ms from the fifth restart on. Each is
  // preceded by the 5000 ms between two checks.
  for (long pause : {500, 1000, 2000, 4000, 8000, 8000, 8000, 8000}) {
    expected.push_back(5000);
    expected.push_back(pause);
  }
  expected.push_back(5000);  // give up
  expected.push_back(5000);  // give up again (no child, nothing answers)
  expected.push_back(5000);  // the pause that ends the test
  EXPECT_EQ(h.clock.sleeps(), expected);
  EXPECT_EQ(h.starter.starts(), 8u);

  auto lines = h.log_lines();
  auto restarts = lines_with(lines, "restarted device engine");
  ASSERT_EQ(restarts.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(restarts[i], "info restarted device engine (attempt " + std::to_string(i + 1) + ")");
  }
  EXPECT_EQ(lines_with(lines, "device engine crashed too many times; giving up"),
            std::vector<std::string>(2, "error device engine crashed too many times; giving up"));
  // Eight restarts and two give-ups: a check that gives up still counts as an attempt, though it
  // starts nothing.
  EXPECT_EQ(h.app.state.restart_attempts.load(), 10u);
}

TEST(Supervisor, ManualRestartAndWakeUpGiveEightRestartsBack) {
  Harness h;
  h.starter.answer = exited();
  // With eight attempts counted, the supervisor's next crash check would give up.
  h.app.state.restart_attempts = 8;

  // A manual restart after the give-up starts the engine and resets the counter.
  EXPECT_EQ(h.run(restart_engine(h.app)), std::nullopt);
  // The one pause of a manual restart; no back-off is added, however high the counter stood.
  EXPECT_EQ(h.clock.sleeps(), std::vector<long>{400});
  EXPECT_EQ(h.app.state.restart_attempts.load(), 0u);
  EXPECT_EQ(h.starter.starts(), 1u);

  // Forgets the 400 ms pause, which would otherwise count towards the limit of 2 and show up in
  // the list compared below.
  h.clock.clear();
  supervise(h, 2);
  // The engine just started is dead as well, so the first check restarts it. The back-off is 500
  // ms and not 8000 ms because the counter went back to zero; the last 5000 ms ends the loop.
  EXPECT_EQ(h.clock.sleeps(), (std::vector<long>{5000, 500, 5000}));
  EXPECT_EQ(lines_with(h.log_lines(), "restarted device engine").back(),
            "info restarted device engine (attempt 1)");

  // A wake-up with no engine answering starts one and resets the counter too.
  h.app.state.restart_attempts = 9;
  h.clock.clear();
  h.clock.stop_after(100);
  h.run(ensure_engine_running(h.app));
  EXPECT_EQ(h.app.state.restart_attempts.load(), 0u);
  EXPECT_TRUE(h.wait_for_log("device engine started from deep link wake"));
}

// The port answers although the supervisor holds no child, as when another process owns the
// engine. Three pauses return, so there are three probes, and the fourth pause ends the loop
// before another. A start here would put a second engine on a taken port.
TEST(Supervisor, MissingChildProbesAndLeavesAForeignEngineAlone) {
  FakeEngine engine({200, R"({"status":"running"})"});
  Harness h(engine.port());
  supervise(h, 3);
  EXPECT_EQ(h.starter.starts(), 0u);
  EXPECT_EQ(h.app.state.restart_attempts.load(), 0u);
  EXPECT_EQ(engine.requests().size(), 3u);
  EXPECT_THAT(engine.requests()[0], StartsWith("GET /status HTTP/1.1\r\n"));
}

// Same missing child, but the probe gets no answer. The start is counted like a restart after a
// crash, so an engine that keeps vanishing also runs into the limit.
TEST(Supervisor, MissingChildWithNothingAnsweringIsStarted) {
  Harness h;
  supervise(h, 2);
  EXPECT_EQ(h.starter.starts(), 1u);
  EXPECT_EQ(h.app.state.restart_attempts.load(), 1u);
}

TEST(Supervisor, ChildWhoseStateCannotBeReadStaysAlive) {
  Harness h;
  // The record is shared with the child, so its counts can still be read after the app has killed
  // and dropped the child.
  auto record = std::make_shared<ScriptedChild::Record>();
  // A failed query says nothing about whether the process has ended. It is taken as alive, because
  // starting another beside it could leave two engines.
  store_scripted(h, query_failed(), record);
  supervise(h, 5);
  EXPECT_EQ(h.starter.starts(), 0u);
  EXPECT_EQ(record->kills, 0);
  EXPECT_NE(h.app.state.lock().child(), nullptr);
  // Only a manual restart replaces it.
  h.clock.clear();
  EXPECT_EQ(h.run(restart_engine(h.app)), std::nullopt);
  EXPECT_EQ(record->kills, 1);
  // The kill is followed by a wait, which reaps the process; without it a zombie would remain.
  EXPECT_EQ(record->waits, 1);
  EXPECT_EQ(h.starter.starts(), 1u);
}

// Covers both the empty slot, where the call does nothing, and a running child, which is killed,
// reaped and removed from the state, so that later checks find no stale child.
TEST(Supervisor, KillEngine) {
  Harness h;
  kill_engine(h.app);  // no child: nothing to do
  EXPECT_EQ(h.app.state.lock().child(), nullptr);

  auto record = std::make_shared<ScriptedChild::Record>();
  store_scripted(h, running(), record);
  kill_engine(h.app);
  EXPECT_EQ(record->kills, 1);
  EXPECT_EQ(record->waits, 1);
  EXPECT_EQ(h.app.state.lock().child(), nullptr);
}

TEST(Supervisor, PoisonedLock) {
  Harness h;
  auto record = std::make_shared<ScriptedChild::Record>();
  // The child is already dead, so with a usable lock the checks below would restart it. No start
  // therefore shows that the lock stopped them.
  store_scripted(h, exited(), record);
  poison(h);
  EXPECT_EQ(start_engine(h.app).kind, StartOutcome::Kind::refused);
  EXPECT_THAT(h.log_lines(), Contains("error engine lock poisoned"));
  kill_engine(h.app);
  // Without the lock the child cannot be reached, so the kill is left undone rather than made on
  // unguarded state.
  EXPECT_EQ(record->kills, 0);
  supervise(h, 3);  // every check is skipped
  EXPECT_EQ(h.starter.starts(), 0u);
}

// The child runs but nothing answers on the port. The 900 ms pause is the second chance; only when
// that passes in silence does the replacement follow, with a pause of its own of 350 ms.
TEST(Supervisor, WakeUpGivesASilentChildASecondChanceThenReplacesIt) {
  Harness h;
  auto record = std::make_shared<ScriptedChild::Record>();
  store_scripted(h, running(), record);
  h.run(ensure_engine_running(h.app));
  EXPECT_EQ(h.clock.sleeps(), (std::vector<long>{900, 350}));
  EXPECT_EQ(record->kills, 1);
  EXPECT_EQ(h.starter.starts(), 1u);
}

TEST(Supervisor, WakeUpLeavesAnAnsweringEngineAlone) {
  FakeEngine engine({200, R"({"status":"running"})"});
  Harness h(engine.port());
  auto record = std::make_shared<ScriptedChild::Record>();
  store_scripted(h, running(), record);
  h.run(ensure_engine_running(h.app));
  EXPECT_EQ(record->kills, 0);
  EXPECT_EQ(h.starter.starts(), 0u);
  // The first probe was answered, so a wake-up of a healthy engine costs no delay.
  EXPECT_TRUE(h.clock.sleeps().empty());
}

TEST(Supervisor, WakeUpFailureIsLogged) {
  Harness h;
  // With no resource directory the engine cannot be located. The wake-up has no caller to hand the
  // error to, so it goes to the log and the run returns normally.
  h.app.resource_dir.reset();
  h.run(ensure_engine_running(h.app));
  EXPECT_THAT(h.log_lines(),
              Contains("error deep link engine start failed: " + std::string(kEngineNotFound)));
}

// ---- One owner for the engine child --------------------------------------------------------

template <typename T>
std::future<T> start_task(Harness& h, boost::asio::awaitable<T> task) {
  // Returns at once while the task runs on the pool, which lets the test act in the middle of it.
  // An exception from the task is kept in the future and thrown again by get().
  return boost::asio::co_spawn(h.pool, std::move(task), boost::asio::use_future);
}

// Lets the supervisor run on for `pauses` more pauses.
void supervise_more(Harness& h, std::size_t pauses) {
  // supervise() takes a total, so the pauses already recorded are added. With one recorded and
  // three asked for, the limit is 4: the supervisor gets three pauses and its fourth throws.
  supervise(h, h.clock.sleeps().size() + pauses);
}

// A harness whose engines behave like the real one on a taken port, with one engine started.
void start_first_engine(Harness& h) {
  // An engine started while another one lives exits by itself, so a surplus start shows as a
  // recorded pid that is not the live one.
  h.starter.fleet.port_taken_exits = true;
  ASSERT_EQ(start_engine(h.app).kind, StartOutcome::Kind::started);
  // The rule the tests below check again at the end: one live engine, and it is the one in the
  // app's state.
  ASSERT_EQ(h.starter.fleet.live(), std::vector<int>{recorded_pid(h.app)});
}

// Something that starts, kills or replaces the engine and pauses on the way: `held` is the pause
// that the test holds while it runs other work inside it.
struct PausingPath {
  const char* name;
  // In milliseconds. The clock picks the pause to hold by this length, so it must equal the one
  // the path really asks for.
  long held;
  // Marks the path that is itself the supervisor loop, so that a second loop is not run inside it.
  bool supervisor;
  // Runs after the first engine has started and before the path does, to bring about what the path
  // reacts to.
  std::function<void(Harness&)> prepare;
  // Must return without waiting for the path, since the caller still has to release the held
  // pause.
  std::function<std::future<void>(Harness&)> start;
};

std::vector<PausingPath> pausing_paths() {
  auto restart = [](Harness& h) -> std::future<void> {
    // The app is a parameter and not a capture. The lambda object is gone at the end of this
    // statement, while the coroutine frame keeps its parameters for as long as it is suspended.
    return start_task(h, [](App& app) -> boost::asio::awaitable<void> {
      EXPECT_EQ(co_await restart_engine(app), std::nullopt);
    }(h.app));
  };
  auto wake = [](Harness& h) { return start_task(h, ensure_engine_running(h.app)); };
  auto supervisor_restart = [](Harness& h) {
    // The limit belongs to the clock, not to this task, so pauses of work run inside the held one
    // count towards it too.
    h.clock.stop_after(h.clock.sleeps().size() + 3);  // check, back-off, next check
    return start_task(h, [](App& app) -> boost::asio::awaitable<void> {
      // StopLoop is caught here, so the future completes normally and get() in inside_pause does
      // not throw.
      EXPECT_THROW(co_await supervise_engine(app), StopLoop);
    }(h.app));
  };
  // The held lengths are tied to the engine code: 400 is the manual restart's pause, 350 the
  // wake-up's replacement pause and 500 the first step of the back-off. If one changes there, it
  // must change here.
  return {
      {"manual restart", 400, false, [](Harness&) {}, restart},
      // The engine runs but does not answer: the wake-up replaces it after its second chance.
      {"wake-up", 350, false, [](Harness&) {}, wake},
      {"supervisor restart after a crash", 500, true,
       [](Harness& h) { h.starter.fleet.crash_all(); }, supervisor_restart},
  };
}

// Starts the path on a harness with one engine running, runs `inside` while the path's pause is
// held, then lets the path finish.
void inside_pause(Harness& h, const PausingPath& path,
                  const std::function<void(Harness&)>& inside) {
  start_first_engine(h);
  path.prepare(h);
  // Set before the path starts; otherwise the path could be past its pause before the hold takes
  // effect.
  h.clock.hold(path.held);
  auto done = path.start(h);
  // From here the path is known to be suspended, so the work inside cannot run ahead of it.
  h.clock.wait_until_held();
  inside(h);
  // Must come before get(), which would otherwise wait for a path that is still held.
  h.clock.release();
  // Waits until the path has ended, so the caller reads final state and the harness outlives the
  // task that refers to it.
  done.get();
}

TEST(EngineOwner, OverlappingRestartsLeaveOneEngineAndItIsTheRecordedOne) {
  // Inside the pause of each path, another path runs to its end.
  struct Inside {
    const char* name;
    bool supervisor;
    std::function<void(Harness&)> run;
  };
  const Inside insides[] = {
      {"supervisor checks", true, [](Harness& h) { supervise_more(h, 3); }},
      {"manual restart", false,
       [](Harness& h) { EXPECT_EQ(h.run(restart_engine(h.app)), std::nullopt); }},
      {"wake-up", false, [](Harness& h) { h.run(ensure_engine_running(h.app)); }},
  };
  // Three paths times three insides, less the supervisor within itself, gives eight combinations,
  // each on a fresh harness.
  for (const auto& path : pausing_paths()) {
    for (const auto& inside : insides) {
      // There is one supervisor: it does not check inside its own back-off.
      if (path.supervisor && inside.supervisor) continue;
      SCOPED_TRACE(std::string(inside.name) + " inside the pause of a " + path.name);
      Harness h;
      inside_pause(h, path, inside.run);
      auto live = h.starter.fleet.live();
      EXPECT_EQ(live.size(), 1u);
      // One live engine is not enough: if its pid were not the recorded one, a later quit would
      // kill the wrong child and leave this one running.
      EXPECT_EQ(live, std::vector<int>{recorded_pid(h.app)});
      // Holds for the crash path too: a restart or wake-up that overtakes the back-off leaves no
      // attempt counted.
      EXPECT_EQ(h.app.state.restart_attempts.load(), 0u);
    }
  }
}

void do_step(Harness& h, char step) {
  switch (step) {
    case 'R':
      // The result is not checked, because this step also runs after a quit, when no engine may
      // start.
      h.run(restart_engine(h.app));
      break;
    case 'W':
      h.run(ensure_engine_running(h.app));
      break;
    case 'C':
      // Ends the processes only. The app's state still holds the dead child until another step
      // looks at it.
      h.starter.fleet.crash_all();
      break;
    case 'S':
      // Three pauses are enough for a check that finds a crash, its back-off and the check after
      // it.
      supervise_more(h, 3);
      break;
  }
}

TEST(EngineOwner, QuitAfterAnySequenceLeavesNoEngine) {
  // Every sequence of three steps of: manual restart, wake-up, crash, supervisor checks.
  const char steps[] = "RWCS";
  for (int code = 0; code < 64; ++code) {
    std::string sequence;
    // Reads the code as three base-4 digits, lowest first. Code 27 gives 3, 2 and 1, which is
    // "SCW"; 4 * 4 * 4 = 64 codes cover every sequence once.
    for (int i = 0, c = code; i < 3; ++i, c /= 4) sequence += steps[c % 4];
    SCOPED_TRACE(sequence);
    Harness h;
    start_first_engine(h);
    for (char step : sequence) do_step(h, step);
    quit_sequence(h.app);
    EXPECT_TRUE(h.starter.fleet.live().empty());
    EXPECT_EQ(h.platform.calls(), std::vector<std::string>{"quit 0"});
    // Whatever comes after the quit starts nothing.
    std::size_t starts = h.starter.starts();
    // The crash step is left out: no engine is alive for it to end.
    for (char step : std::string("RWS")) do_step(h, step);
    EXPECT_TRUE(h.starter.fleet.live().empty());
    EXPECT_EQ(h.starter.starts(), starts);
  }
}

TEST(EngineOwner, QuitInsideAPauseLeavesNoEngine) {
  for (const auto& path : pausing_paths()) {
    SCOPED_TRACE(path.name);
    Harness h;
    // The quit lands while the path is suspended, so the path has to notice it on waking and give
    // up its own start. The single start counted below is the first engine's.
    inside_pause(h, path, [](Harness& hh) { quit_sequence(hh.app); });
    EXPECT_TRUE(h.starter.fleet.live().empty());
    EXPECT_EQ(h.starter.starts(), 1u);
  }
}

TEST(Backoff, Table) {
  // 500 ms doubled n times and capped: 500 * 16 = 8000 at n = 4, and n = 5 would already be 16000.
  const long expected[] = {500, 1000, 2000, 4000, 8000, 8000, 8000, 8000, 8000, 8000};
  for (std::uint32_t n = 0; n < 10; ++n) EXPECT_EQ(restart_backoff(n).count(), expected[n]) << n;
}

// ---- Where the engine lives ----------------------------------------------------------------

struct LocatorCase {
  const char* name;
  std::vector<std::string> files;  // created under the temporary root
  const char* resources;           // resource directory, relative; "" for none
  const char* cwd;                 // current directory, relative
  const char* expected_program;    // relative; "" for not found
  // The engine's own folder for a packaged engine, the checkout's root for a built one. Not
  // compared when no engine is expected.
  const char* expected_workdir;
};

TEST(EngineLocator, Table) {
  // A directory counts as a checkout when it holds this source file; the built engine is then
  // looked for in that same checkout.
  const std::string server_source = "engine/companion/server.cpp";
  const std::string built_engine = "build/engine/pexora-engine";
  // The search climbs at most five parents: from co/a/b/c/d/e it reaches co, from one level deeper
  // it does not. The nearest checkout ends the climb even when its engine is not built. Files such
  // as co/a/b/c/f are there only to create the current directory.
  const LocatorCase cases[] = {
      {"first packaged place wins",
       {"res/pexora-engine/pexora-engine", "res/resources/pexora-engine/pexora-engine",
        "co/" + server_source, "co/" + built_engine},
       "res",
       "co",
       "res/pexora-engine/pexora-engine",
       "res/pexora-engine"},
      {"second packaged place over the checkout",
       {"res/resources/pexora-engine/pexora-engine", "co/" + server_source, "co/" + built_engine},
       "res",
       "co",
       "res/resources/pexora-engine/pexora-engine",
       "res/resources/pexora-engine"},
      {"a directory is not a packaged engine",
       {"res/pexora-engine/pexora-engine/x", "co/" + server_source, "co/" + built_engine},
       "res",
       "co",
       "co/build/engine/pexora-engine",
       "co"},
      {"checkout three levels up",
       {"co/" + server_source, "co/" + built_engine, "co/a/b/c/f"},
       "",
       "co/a/b/c",
       "co/build/engine/pexora-engine",
       "co"},
      {"checkout five levels up",
       {"co/" + server_source, "co/" + built_engine, "co/a/b/c/d/e/f"},
       "",
       "co/a/b/c/d/e",
       "co/build/engine/pexora-engine",
       "co"},
      {"checkout six levels up is too far",
       {"co/" + server_source, "co/" + built_engine, "co/a/b/c/d/e/f/g"},
       "",
       "co/a/b/c/d/e/f",
       "",
       ""},
      {"checkout seven levels up is too far",
       {"co/" + server_source, "co/" + built_engine, "co/a/b/c/d/e/f/g/h"},
       "",
       "co/a/b/c/d/e/f/g",
       "",
       ""},
      {"nearer checkout without its built engine",
       {"co/" + server_source, "co/" + built_engine, "co/inner/" + server_source},
       "",
       "co/inner/engine",
       "",
       ""},
      {"no checkout at all", {"x/y"}, "res", "x", "", ""},
      {"missing resource directory",
       {"co/" + server_source, "co/" + built_engine},
       "nowhere",
       "co",
       "co/build/engine/pexora-engine",
       "co"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // The files are empty and get no execute permission: locating goes by presence and file type,
    // and a program that cannot run only fails when it is started.
    for (const auto& f : c.files) write_file(tmp.path() / f, "");
    std::optional<fs::path> res;
    // An empty string leaves the directory unset, while "nowhere" sets one that does not exist.
    // Both must fall through to the checkout.
    if (*c.resources) res = tmp.path() / c.resources;
    auto found = locate_engine(res, tmp.path() / c.cwd);
    if (!*c.expected_program) {
      EXPECT_EQ(found, std::nullopt) << c.name;
      continue;
    }
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->program, tmp.path() / c.expected_program) << c.name;
    EXPECT_EQ(found->working_dir, tmp.path() / c.expected_workdir) << c.name;
    EXPECT_TRUE(found->args.empty()) << c.name;
  }
}

TEST(EngineLocator, PackagedEngineThroughALink) {
  TempDir tmp;
  write_file(tmp.path() / "libexec/pexora-engine", "");
  fs::create_directories(tmp.path() / "res/pexora-engine");
  fs::create_symlink(tmp.path() / "libexec/pexora-engine",
                     tmp.path() / "res/pexora-engine/pexora-engine");
  auto found = locate_engine(tmp.path() / "res", std::nullopt);
  ASSERT_TRUE(found);
  // The path keeps the link's own name and is not resolved to libexec.
  EXPECT_EQ(found->program, tmp.path() / "res/pexora-engine/pexora-engine");
}

// ---- Starting real processes ---------------------------------------------------------------

TEST(SpawnEngine, OutputOfTwoRunsIsAppendedWithTheEngineEnvironmentAndKeptBounded) {
  Harness h;
  App& app = h.app;
  // The development form: a checkout whose built engine is a small script.
  fs::path checkout = h.dir.path() / "checkout";
  write_file(checkout / "engine/companion/server.cpp", "");
  // The script reports the environment it was given, writes to both streams and, only when FLOOD
  // is set, adds 3,000,000 bytes. It still exits with 0 when FLOOD is unset.
  write_file(
      checkout / "build/engine/pexora-engine",
      "#!/bin/sh\n"
      "echo \"out port=$PEXORA_COMPANION_PORT dev=$PEXORA_COMPANION_DEV_OPEN pwd=$(pwd)\"\n"
      "echo \"log_stderr=$PEXORA_COMPANION_LOG_STDERR parent=$PEXORA_COMPANION_PARENT_PID\"\n"
      "echo \"err $KEEP\" >&2\n"
      "[ -z \"$FLOOD\" ] || head -c 3000000 /dev/zero | tr '\\0' y\n");
  fs::permissions(checkout / "build/engine/pexora-engine", fs::perms::owner_all);
  app.resource_dir.reset();
  // One level below the checkout's root, so the pwd the script prints shows that the working
  // directory is the root and not this one.
  app.current_dir = [checkout] { return std::optional<fs::path>(checkout / "engine"); };
  // This value and the next must be overridden for the child, which reports port 8765 and dev 0;
  // KEEP has to pass through unchanged.
  app.env.vars["PEXORA_COMPANION_PORT"] = "9999";
  app.env.vars["PEXORA_COMPANION_DEV_OPEN"] = "1";
  app.env.vars["KEEP"] = "inherited";
  write_file(h.logs() / "engine-stdout.log", "before\n");

  PosixProcessStarter starter;
  App real_app{h.pool.get_executor(), h.platform,      h.clock, starter,         app.log, app.env,
               std::nullopt,          app.current_dir, "",      app.engine_port, {}};
  for (int run = 0; run < 2; ++run) {
    auto started = spawn_engine(real_app);
    ASSERT_EQ(started.index(), 0u) << std::get<1>(started).text;
    auto& child = std::get<0>(started);
    child->wait();
    // The process has been reaped by now, so the status must have been kept by the child object.
    EXPECT_EQ(child->try_wait().text, "exit status: 0");
  }
  // The path is made canonical because the temporary directory may be reached through a link,
  // while pwd can print the resolved one.
  const std::string line = "out port=8765 dev=0 pwd=" + fs::canonical(checkout).string() +
                           "\nlog_stderr=0 parent=" + std::to_string(::getpid()) +
                           "\nerr inherited\n";
  EXPECT_EQ(read_file(h.logs() / "engine-stdout.log"), "before\n" + line + line);
  EXPECT_TRUE(fs::is_directory(h.support()));

  // A file at its cap moves aside (replacing the previous one) when the next output would pass
  // it; an engine that writes on and on while it runs keeps both files under the cap.
  write_file(h.logs() / "engine-stdout.log", std::string(kEngineOutputCap, 'x'));
  write_file(h.logs() / "engine-stdout.log.1", "older");
  auto grown = spawn_engine(real_app);
  ASSERT_EQ(grown.index(), 0u);
  std::get<0>(grown)->wait();
  EXPECT_EQ(fs::file_size(h.logs() / "engine-stdout.log.1"), kEngineOutputCap);
  EXPECT_EQ(read_file(h.logs() / "engine-stdout.log"), line);

  real_app.env.vars["FLOOD"] = "1";
  auto flooding = spawn_engine(real_app);
  ASSERT_EQ(flooding.index(), 0u);
  std::get<0>(flooding)->wait();
  EXPECT_LE(fs::file_size(h.logs() / "engine-stdout.log"), kEngineOutputCap);
  EXPECT_LE(fs::file_size(h.logs() / "engine-stdout.log.1"), kEngineOutputCap);
  // Neither file may exceed the cap, so a sum above it means that both hold output and that moving
  // aside did not discard everything older.
  EXPECT_GT(fs::file_size(h.logs() / "engine-stdout.log") +
                fs::file_size(h.logs() / "engine-stdout.log.1"),
            kEngineOutputCap);
}

// A pid is taken only from a record whose port matches and whose pid is a number that fits an int.
// Pid 1 is refused, and an empty or missing file gives no pid instead of an error.
TEST(SpawnEngine, TheLockFileNamesTheEngineToAdoptOnlyForThisPort) {
  TempDir tmp;
  const fs::path lock = tmp.path() / "companion.lock";
  const struct {
    std::string text;
    std::optional<int> pid;
  } cases[] = {
      {R"({"pid": 4242, "port": 8765, "started_at": 1700000000, "platform": "linux"})"
       "\n",
       4242},
      {R"({"pid": 4242, "port": 9999, "started_at": 1700000000, "platform": "linux"})", {}},
      {R"({"pid": 1, "port": 8765, "started_at": 0, "platform": "linux"})", {}},
      {R"({"pid": "x", "port": 8765})", {}},
      {R"({"pid": 99999999999999, "port": 8765})", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    write_file(lock, c.text);
    EXPECT_EQ(adopted_engine_pid(lock, 8765), c.pid) << c.text;
  }
  EXPECT_EQ(adopted_engine_pid(tmp.path() / "missing", 8765), std::nullopt);
  // This process exists but is not called pexora-engine. A live pid alone is not enough, since the
  // system reuses the numbers of ended processes.
  EXPECT_FALSE(process_runs(::getpid(), "pexora-engine"));
  EXPECT_FALSE(process_runs(0, "pexora-engine"));
}

TEST(SpawnEngine, Failures) {
  Harness h;
  h.app.resource_dir.reset();
  auto r = spawn_engine(h.app);
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r).text, kEngineNotFound);

  Harness blocked;
  // An ordinary file takes the directory's place, so no log can be opened beneath it and the start
  // fails with an error text.
  write_file(blocked.logs(), "a file where the logs directory belongs");
  r = spawn_engine(blocked.app);
  ASSERT_EQ(r.index(), 1u);
  EXPECT_THAT(std::get<1>(r).text, StartsWith("Could not open engine log: "));

  // A packaged engine that is not executable.
  PosixProcessStarter real;
  Harness h2;
  // The current directory is unknown here, so only the packaged engine can be found. The failure
  // to execute it comes back from the start itself, not as an exit status later.
  App a{h2.pool.get_executor(),
        h2.platform,
        h2.clock,
        real,
        h2.app.log,
        h2.app.env,
        h2.resources(),
        [] { return std::optional<fs::path>(); },
        "",
        h2.app.engine_port,
        {}};
  r = spawn_engine(a);
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r).text, "Failed to start device engine: Permission denied");
}

TEST(PosixChild, StartsWithNoSignalBlockedFromAThreadThatBlocksThemAll) {
  TempDir tmp;
  std::string out;
  // The mask belongs to a thread, so blocking everything in a thread of its own leaves the test
  // runner's signals alone. A new process inherits the mask of the thread that creates it, and
  // keeps it across exec unless the starter clears it.
  std::thread([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // Close-on-exec applies to this descriptor itself; the child writes through the copies made
    // for its output.
    int fd = ::open((tmp.path() / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    PosixProcessStarter starter;
    // The child reads its own mask: a shell in between may block signals while it forks.
    LaunchSpec spec{"/bin/grep", {"SigBlk", "/proc/self/status"}, "/", {}, fd, fd};
    starter.start(spec)->wait();
    ::close(fd);
  }).join();
  // The mask is 16 hexadecimal digits of four signals each, so all zeros means that none of the 64
  // is blocked.
  EXPECT_EQ(read_file(tmp.path() / "out"), "SigBlk:\t0000000000000000\n");
}

TEST(PosixChild, KillAndExitStatusInWords) {
  PosixProcessStarter starter;
  // The sleep is far longer than the test needs, so the child is still running at the first query
  // and only the kill ends it.
  LaunchSpec spec{"/bin/sleep", {"30"}, "/", {}, -1, -1};
  auto child = starter.start(spec);
  EXPECT_EQ(child->try_wait().kind, ExitQuery::Kind::running);
  child->kill();
  child->wait();
  EXPECT_EQ(child->try_wait().text, "signal: 9 (SIGKILL)");
  // Once a process is reaped its pid may belong to another one, so a second kill must not send a
  // signal.
  child->kill();  // already reaped: nothing is sent
  child->wait();
}

}  // namespace
}  // namespace pexora::shell
