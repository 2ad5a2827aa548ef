// get_status against a stand-in engine and scripted children, and the command dispatch.
#include "core/status_bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "core/engine_locator.hpp"
#include "shell/harness.hpp"

namespace pexora::shell {
namespace {

using namespace ::testing;
using namespace pexora::shell::test_support;

// Turns get_status into one comparable string, either the status JSON or "error: " and the text.
// The table tests feed it a canned engine reply, a scripted child or both, and later tests look at
// the log and at the child left in the shared state. The command tests go through dispatch_command
// instead, with call() waiting for the callback's outcome.
std::string status_json(Harness& h) {
  auto r = h.run(get_status(h.app));
  if (auto* e = std::get_if<ErrorText>(&r)) return "error: " + e->text;
  return to_json(std::get<UiStatus>(r));
}

// engine and child vary independently, because the status depends on both: a usable reply
// describes the engine, and without one the child decides between starting and not running.
struct StatusCase {
  const char* name;
  std::optional<FakeEngine::Reply> engine;  // nullopt: nothing listens
  std::optional<ExitQuery> child;           // nullopt: no child
  const char* expected;
};

// A JSON reply means running whatever its HTTP status, so 409 and 500 count too, while a 200 with
// plain text counts as no engine. Members of the wrong type read as absent: version 3 becomes null
// and deviceConnected "true" becomes false. An error member, even null, hides the support message;
// only when it is absent does a record with status missing supply the text.
TEST(GetStatus, Table) {
  const StatusCase cases[] = {
      {"no engine and no child", std::nullopt, std::nullopt,
       R"({"running":false,"version":null,"deviceConnected":false,"deviceName":null,)"
       R"("connectionType":null,"message":"Companion engine is not running."})"},
      {"child not yet listening", std::nullopt, running(),
       R"({"running":true,"version":null,"deviceConnected":false,"deviceName":null,)"
       R"("connectionType":null,"message":"Companion is starting…"})"},
      {"child whose state cannot be read", std::nullopt, query_failed(),
       R"({"running":true,"version":null,"deviceConnected":false,"deviceName":null,)"
       R"("connectionType":null,"message":"Companion is starting…"})"},
      {"engine with no phone",
       FakeEngine::Reply{
           409, R"({"companion":"ok","busy":false,"device":null,"error":{"code":"no_device",)"
                R"("message":"Connect your iPhone with a USB cable."},"version":"0.1.2-beta",)"
                R"("deviceConnected":false,"deviceName":null,"connectionType":null})"},
       running(),
       R"({"running":true,"version":"0.1.2-beta","deviceConnected":false,"deviceName":null,)"
       R"("connectionType":null,"message":"Connect your iPhone with a USB cable."})"},
      {"ready phone",
       FakeEngine::Reply{
           200, R"({"device":{"name":"Ana's <iPhone>","udid":"u"},"error":null,)"
                R"("version":"0.1.2-beta","deviceConnected":true,"connectionType":"USB"})"},
       std::nullopt,
       R"({"running":true,"version":"0.1.2-beta","deviceConnected":true,)"
       R"("deviceName":"Ana's <iPhone>","connectionType":"USB","message":null})"},
      {"error null and a missing support record",
       FakeEngine::Reply{
           200, R"({"error":null,"appleDeviceSupport":{"status":"missing","message":"M"}})"},
       std::nullopt,
       R"({"running":true,"version":null,"deviceConnected":false,"deviceName":null,)"
       R"("connectionType":null,"message":null})"},
      {"no error member and a missing support record",
       FakeEngine::Reply{200,
                         R"({"appleDeviceSupport":{"status":"missing","message":"Install it."}})"},
       std::nullopt,
       R"({"running":true,"version":null,"deviceConnected":false,"deviceName":null,)"
       R"("connectionType":null,"message":"Install it."})"},
      {"support record not missing",
       FakeEngine::Reply{200, R"({"appleDeviceSupport":{"status":"ok","message":"fine"}})"},
       std::nullopt,
       R"({"running":true,"version":null,"deviceConnected":false,"deviceName":null,)"
       R"("connectionType":null,"message":null})"},
      {"members of the wrong types",
       FakeEngine::Reply{200, R"({"version":3,"deviceConnected":"true","device":{"name":1},)"
                              R"("connectionType":false,"error":{"message":5}})"},
       std::nullopt,
       R"({"running":true,"version":null,"deviceConnected":false,"deviceName":null,)"
       R"("connectionType":null,"message":null})"},
      {"reply that is not an object", FakeEngine::Reply{200, R"(["running"])"}, std::nullopt,
       R"({"running":true,"version":null,"deviceConnected":false,"deviceName":null,)"
       R"("connectionType":null,"message":null})"},
      {"status 500 with a JSON body", FakeEngine::Reply{500, R"({"version":"v"})"}, std::nullopt,
       R"({"running":true,"version":"v","deviceConnected":false,"deviceName":null,)"
       R"("connectionType":null,"message":null})"},
      {"status 200 with a body that is not JSON", FakeEngine::Reply{200, "running"}, std::nullopt,
       R"({"running":false,"version":null,"deviceConnected":false,"deviceName":null,)"
       R"("connectionType":null,"message":"Companion engine is not running."})"},
      {"silent engine", FakeEngine::Reply{200, "", true}, running(),
       R"({"running":true,"version":null,"deviceConnected":false,"deviceName":null,)"
       R"("connectionType":null,"message":"Companion is starting…"})"},
  };
  for (const auto& c : cases) {
    // Declared before the Harness, so it is destroyed after the runtime has stopped. The silent
    // case takes as long as the client's time limit.
    std::optional<FakeEngine> engine;
    if (c.engine) engine.emplace(*c.engine);
    Harness h(engine ? engine->port() : FakeEngine::closed_port());
    // Stored before the status is asked for, as the child is consulted when the engine gives no
    // usable reply.
    if (c.child) store_scripted(h, *c.child);
    EXPECT_EQ(status_json(h), c.expected) << c.name;
  }
}

// poison() throws while it holds the guard. The next status request must report this as an error
// text and not as a stopped engine.
TEST(GetStatus, PoisonedLock) {
  Harness h;
  poison(h);
  EXPECT_EQ(status_json(h), "error: engine lock poisoned");
}

// The first call finds the exit, logs it and drops the child; the second finds no child, so it
// gives the same status without a second log line.
TEST(GetStatus, ChildThatDiedIsLoggedOnceAndForgotten) {
  Harness h;
  store_scripted(h, exited("exit status: 3"));
  const std::string stopped =
      R"({"running":false,"version":null,"deviceConnected":false,"deviceName":null,)"
      R"("connectionType":null,"message":"Companion engine is not running."})";
  EXPECT_EQ(status_json(h), stopped);
  EXPECT_EQ(status_json(h), stopped);
  EXPECT_EQ(h.log_lines(),
            std::vector<std::string>{"warning device engine exited: exit status: 3"});
  EXPECT_EQ(h.app.state.lock().child(), nullptr);
}

// A failed query does not prove that the process ended, so the child is kept and can still be
// queried or stopped later.
TEST(GetStatus, FailedExitQueryIsLoggedAndTheChildKept) {
  Harness h;
  store_scripted(h, query_failed());
  status_json(h);
  EXPECT_EQ(h.log_lines(),
            std::vector<std::string>{"warning engine wait failed: No child processes"});
  EXPECT_NE(h.app.state.lock().child(), nullptr);
}

// Makes the callback interface synchronous: the outcome is passed through a promise, and get()
// blocks until the callback has run. The name must be one that is handled, since an unhandled name
// never fulfils the promise. The callback may refer to the local promise because this function
// stays until the result is there.
CommandOutcome call(Harness& h, std::string_view name) {
  std::promise<CommandOutcome> done;
  auto result = done.get_future();
  bool handled = dispatch_command(h.app, name, [&done](CommandOutcome o) { done.set_value(o); });
  EXPECT_TRUE(handled) << name;
  return result.get();
}

// Names are matched exactly, so different case, a trailing space or an added digit is enough to be
// refused. A refusal returns false, does not call the callback and touches neither the platform
// nor the starter.
TEST(Commands, OnlyTheFiveExactNamesAreHandled) {
  Harness h;
  for (const char* name :
       {"Get_status", "get_status ", "getstatus", "quit", "", "open_pexora2", "OPEN_LOGS"}) {
    EXPECT_FALSE(dispatch_command(h.app, name, [](CommandOutcome) { FAIL(); })) << name;
  }
  EXPECT_TRUE(h.platform.calls().empty());
  EXPECT_EQ(h.starter.starts(), 0u);
}

// The steps share one Harness and build on each other: the opener failure is set after both
// successful opens, and the resource folder is removed after the successful restart.
TEST(Commands, Results) {
  Harness h;
  auto status = call(h, "get_status");
  EXPECT_TRUE(status.ok);
  EXPECT_THAT(status.value_json, StartsWith(R"({"running":false,)"));

  auto restarted = call(h, "restart_engine");
  EXPECT_TRUE(restarted.ok);
  // Commands that have no value to return answer with the JSON text null.
  EXPECT_EQ(restarted.value_json, "null");
  EXPECT_EQ(h.starter.starts(), 1u);

  EXPECT_EQ(call(h, "open_pexora").value_json, "null");
  EXPECT_EQ(call(h, "open_logs").value_json, "null");

  h.platform.open_error = "nope";
  auto failed = call(h, "open_logs");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "Could not open logs: nope");

  // The packaged engine is found through this folder, and the lookup function given by the Harness
  // returns nothing, so no engine is left to start.
  h.app.resource_dir.reset();
  auto not_found = call(h, "restart_engine");
  EXPECT_FALSE(not_found.ok);
  EXPECT_EQ(not_found.error, kEngineNotFound);
  // The restart above had stored a child. A restart that finds no engine must not leave that old
  // one recorded.
  EXPECT_EQ(h.app.state.lock().child(), nullptr);
}

TEST(Commands, QuitStopsTheEngineBeforeEnding) {
  Harness h;
  // Kept outside the child, so the counts can still be read after quitting has destroyed it.
  auto record = std::make_shared<ScriptedChild::Record>();
  store_scripted(h, running(), record);
  auto outcome = call(h, "quit_app");
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.value_json, "null");
  EXPECT_EQ(record->kills, 1);
  // One wait for the one kill: the killed process is also reaped before the shell ends.
  EXPECT_EQ(record->waits, 1);
  // The reply is handed over before the quit request; the quit comes right after.
  for (int i = 0; i < 500 && h.platform.calls().empty(); ++i) {
    // Polls for at most 500 times 10 ms, about 5 s, and leaves as soon as the platform has a call.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(h.platform.calls(), std::vector<std::string>{"quit 0"});
}

}  // namespace
}  // namespace pexora::shell
