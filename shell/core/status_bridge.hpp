// The five commands that the status window calls, and the status record it shows.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/app.hpp"
#include "core/supervisor.hpp"

namespace pexora::shell {

inline constexpr std::string_view kEngineNotRunning = "Companion engine is not running.";
inline constexpr std::string_view kEngineStarting = "Companion is starting\u2026";
inline constexpr std::string_view kEngineLockPoisoned = "engine lock poisoned";

struct UiStatus {
  bool running = false;
  std::optional<std::string> version;
  bool device_connected = false;
  std::optional<std::string> device_name;
  std::optional<std::string> connection_type;
  std::optional<std::string> message;
};

// One compact JSON object: running, version, deviceConnected, deviceName, connectionType,
// message, in that order, with nulls kept.
std::string to_json(const UiStatus& status);

// The record for an engine that answered GET /status with this body.
UiStatus ui_status_from_reply(const nlohmann::json& reply);

boost::asio::awaitable<std::variant<UiStatus, ErrorText>> get_status(App& app);

// A finished command: the JSON text of its value ("null" when it has none), or its error text.
struct CommandOutcome {
  bool ok = true;
  std::string value_json = "null";
  std::string error;
};

// Runs the command with this exact name as its own task and hands the outcome to `reply`, on a
// thread of the runtime. Returns false, without calling `reply`, for any other name.
bool dispatch_command(App& app, std::string_view name, std::function<void(CommandOutcome)> reply);

// Stops the engine for good (no engine is started after it), then ends the program with
// status 0.
void quit_sequence(App& app);

}  // namespace pexora::shell
