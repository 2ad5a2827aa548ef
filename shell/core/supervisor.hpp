// Starting, stopping and watching the engine child.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "core/app.hpp"

namespace pexora::shell {

// An operation that failed with a text for the user or the log.
struct ErrorText {
  std::string text;
};

// Pause before automatic restart number n (counted from 0): 500 ms * 2^n, at most 8 s.
std::chrono::milliseconds restart_backoff(std::uint32_t n);
inline constexpr std::uint32_t kMaxAutomaticRestarts = 8;
inline constexpr std::chrono::seconds kSupervisorPeriod{5};

// Finds the engine, opens "engine-stdout.log" for appending (its output is copied there through a
// pipe; the file moves to "engine-stdout.log.1" whenever the next piece would take it past
// `kEngineOutputCap`) and starts the child with
// PEXORA_COMPANION_PORT=8765, PEXORA_COMPANION_DEV_OPEN=0, PEXORA_COMPANION_LOG_STDERR=0 (its
// log goes only to its own capped file) and PEXORA_COMPANION_PARENT_PID (it ends with the
// shell). Synchronous; touches no state: only start_engine calls it for the running shell.
std::variant<std::unique_ptr<EngineChild>, ErrorText> spawn_engine(App& app);
inline constexpr std::uintmax_t kEngineOutputCap = 1024 * 1024;

// Every engine of the shell is started here, under the engine lock: one is started and recorded
// only when none is recorded and the shell is not quitting. Synchronous.
struct StartOutcome {
  enum class Kind {
    started,  // a new engine runs and is recorded
    kept,     // another path recorded an engine first; it is left as it is
    refused,  // the shell is quitting, or the lock is broken (logged)
    failed,   // spawn_engine failed with `error`
  };
  Kind kind = Kind::failed;
  std::string error;
};
StartOutcome start_engine(App& app);

// Takes the recorded engine out, kills it and waits for it.
void kill_engine(App& app);
// The quit sequence's stop: kills the recorded engine and refuses every later start, so that
// no engine of ours outlives the shell whatever was under way; then ends an engine the shell
// adopted (one that was already serving its port when it started), named by the engine's lock
// file and checked to be a pexora-engine.
void stop_engine_for_quit(App& app);
// The process the engine's lock file names when it claims `port`; nullopt otherwise.
std::optional<int> adopted_engine_pid(const std::filesystem::path& lock_file, std::uint16_t port);

// Kill, pause 400 ms, start; a successful start resets the restart counter. While it pauses,
// supervisor checks count the engine as alive and other paths start nothing twice.
boost::asio::awaitable<std::optional<std::string>> restart_engine(App& app);
// The wake-up: leaves an answering engine alone, gives a silent child 900 ms, otherwise
// replaces the child and resets the restart counter.
boost::asio::awaitable<void> ensure_engine_running(App& app);
// The endless supervisor loop: a check every 5 seconds, restarts with back-off.
boost::asio::awaitable<void> supervise_engine(App& app);

// GET /status on the engine's port with a 2-second limit; the parsed body whatever the HTTP
// status, or nullopt on any failure.
boost::asio::awaitable<std::optional<nlohmann::json>> fetch_status_json(App& app);

}  // namespace pexora::shell
