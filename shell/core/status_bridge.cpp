/*
 * Answers the status window's commands and turns what is known of the engine into the record the
 * window shows. A name arrives in dispatch_command, which wraps the matching operation in a task
 * of its own and returns at once; the task later passes one CommandOutcome to the callback. For a
 * status, the engine's own HTTP reply wins, and the recorded child process only decides the text
 * when no reply came. The child sits behind the engine lock, which is released before each wait on
 * the network.
 */
#include "core/status_bridge.hpp"

#include "core/handoff.hpp"

namespace pexora::shell {
namespace {

using Json = nlohmann::ordered_json;

Json text_or_null(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

std::optional<std::string> string_member(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Success is the absence of an error text: nullopt gives the default outcome, ok with value
// "null".
CommandOutcome from_error(const std::optional<std::string>& err) {
  if (!err) return {};
  return {false, {}, *err};
}

}  // namespace

std::string to_json(const UiStatus& s) {
  Json j;
  j["running"] = s.running;
  j["version"] = text_or_null(s.version);
  j["deviceConnected"] = s.device_connected;
  j["deviceName"] = text_or_null(s.device_name);
  j["connectionType"] = text_or_null(s.connection_type);
  j["message"] = text_or_null(s.message);
  // The replace handler swaps invalid UTF-8, for instance in a device name, for U+FFFD; the
  // default handler would throw instead.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

UiStatus ui_status_from_reply(const nlohmann::json& r) {
  UiStatus s;
  s.running = true;
  // An answer of any shape shows that the engine runs, so a non-object body still yields running =
  // true with the other fields empty.
  if (!r.is_object()) return s;
  s.version = string_member(r, "version");
  auto connected = r.find("deviceConnected");
  // The type is tested first because get<bool>() throws on a value that is not a boolean.
  s.device_connected = connected != r.end() && connected->is_boolean() && connected->get<bool>();
  auto device = r.find("device");
  if (device != r.end() && device->is_object()) s.device_name = string_member(*device, "name");
  s.connection_type = string_member(r, "connectionType");
  if (auto error = r.find("error"); error != r.end()) {
    if (error->is_object()) s.message = string_member(*error, "message");
  } else if (auto support = r.find("appleDeviceSupport");
             support != r.end() && support->is_object() &&
             string_member(*support, "status") == std::optional<std::string>("missing")) {
    s.message = string_member(*support, "message");
  }
  return s;
}

boost::asio::awaitable<std::variant<UiStatus, ErrorText>> get_status(App& app) {
  {
    auto guard = app.state.lock();
    if (guard.poisoned()) co_return ErrorText{std::string(kEngineLockPoisoned)};
    auto& child = guard.child();
    if (child) {
      ExitQuery q = child->try_wait();
      if (q.kind == ExitQuery::Kind::exited) {
        app.log->warn("device engine exited: {}", q.text);
        // Dropping the exited child lets the next supervisor check see a missing engine, probe the
        // port and restart it.
        child.reset();
      } else if (q.kind == ExitQuery::Kind::failed) {
        app.log->warn("engine wait failed: {}", q.text);
      }
    }
  }
  // Asked even with no child recorded, since an adopted engine can be serving the port.
  auto reply = co_await fetch_status_json(app);
  if (reply) co_return ui_status_from_reply(*reply);

  // Read afresh under a new lock: the child may have been replaced or reaped during the request.
  bool has_child = false;
  {
    auto guard = app.state.lock();
    has_child = !guard.poisoned() && guard.child() != nullptr;
  }
  UiStatus s;
  s.running = has_child;
  s.message = std::string(has_child ? kEngineStarting : kEngineNotRunning);
  co_return s;
}

void quit_sequence(App& app) {
  stop_engine_for_quit(app);
  app.platform.quit(0);
}

bool dispatch_command(App& app, std::string_view name, std::function<void(CommandOutcome)> reply) {
  // The task outlives this call, so it holds a plain pointer to the App and its own copy of the
  // callback.
  App* a = &app;
  using Task = std::function<boost::asio::awaitable<void>()>;
  Task task;
  if (name == "get_status") {
    task = [a, reply]() -> boost::asio::awaitable<void> {
      auto result = co_await get_status(*a);
      if (auto* err = std::get_if<ErrorText>(&result)) {
        reply({false, {}, err->text});
      } else {
        reply({true, to_json(std::get<UiStatus>(result)), {}});
      }
    };
  } else if (name == "restart_engine") {
    task = [a, reply]() -> boost::asio::awaitable<void> {
      reply(from_error(co_await restart_engine(*a)));
    };
  } else if (name == "open_pexora") {
    task = [a, reply]() -> boost::asio::awaitable<void> {
      reply(from_error(co_await open_pexora(*a)));
    };
  } else if (name == "open_logs") {
    task = [a, reply]() -> boost::asio::awaitable<void> {
      reply(from_error(co_await open_logs(*a)));
    };
  } else if (name == "quit_app") {
    task = [a, reply]() -> boost::asio::awaitable<void> {
      stop_engine_for_quit(*a);
      // The reply goes out before quit, because the process ends once the event loop does.
      reply({});
      a->platform.quit(0);
      co_return;
    };
  } else {
    return false;
  }
  spawn_task(app, std::move(task));
  return true;
}

}  // namespace pexora::shell
