// The real status window (WebKit, the page compiled into the program, the system's fonts) in
// every state the page can show, each with the longest text it can get there. The page's bridge
// is replaced by a stand-in that answers get_status with the state's record. For each state the
// program checks that the page fits the 440 x 560 window without scrolling either way and that
// the Device value stays on one line; with an output folder it also saves the window's picture
// as status-<state>.png.
//   status_window_states [output folder]     exit status 0 when every state fits
#include <gtk/gtk.h>
#include <spdlog/sinks/null_sink.h>
#include <webkit2/webkit2.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "linux/status_window.hpp"

namespace {

using nlohmann::json;
using pexora::shell::App;

struct State {
  const char* name;
  const char* status_text;  // what the Status cell shows once the state is on screen
  json reply;               // the get_status record; a string: the rejection's text; null: none
  bool restart = false;     // press "Restart Companion" (whose answer never comes)
  bool message_may_be_cut = false;
};

// The engine's texts (engine/companion/device/report.cpp): a base message with a failure's
// detail in parentheses, the detail at its longest (400 characters), is the longest message.
std::string longest_engine_message() {
  std::string detail;
  while (detail.size() < 400) detail += "The iPhone closed the connection while it was read. ";
  detail.resize(400);
  return "No Developer Disk Image is available for this iOS version. The first mount needs a "
         "network connection. (" +
         detail + ")";
}

json record(bool running, json device, json connection, json message, bool connected = false) {
  return {{"running", running},   {"version", "0.1.2-beta"},      {"deviceConnected", connected},
          {"deviceName", device}, {"connectionType", connection}, {"message", message}};
}

std::vector<State> states() {
  const json null_json = nullptr;
  return {
      {"starting", "Starting\u2026", null_json},
      {"ready", "Running", record(true, "Mara\u2019s iPhone", "USB", null_json, true)},
      {"no-iphone", "Running",
       record(true, null_json, null_json, "No iPhone is connected by USB.")},
      {"developer-mode", "Running",
       record(true, "Mara\u2019s iPhone", "USB",
              "Developer Mode is off. Turn it on in Settings \u2192 Privacy & Security on the "
              "iPhone. Pexora will not reboot the phone to turn it on.",
              true)},
      {"longest-message", "Running",
       record(true, "Mara\u2019s iPhone", "USB", longest_engine_message(), true), false, true},
      {"engine-starting", "Running",
       record(true, null_json, null_json, "Companion is starting\u2026")},
      {"stopped", "Stopped",
       record(false, null_json, null_json, "Companion engine is not running.")},
      {"error", "Error", "engine lock poisoned"},
      {"restarting", "Restarting\u2026", record(true, "Mara\u2019s iPhone", "USB", null_json, true),
       true},
  };
}

// Stands in for the shell's bridge before the page's script runs.
std::string bridge_script(const State& state) {
  std::string answer;
  if (state.reply.is_null()) {
    answer = "new Promise(() => {})";
  } else if (state.reply.is_string()) {
    answer = "Promise.reject(" + state.reply.dump() + ")";
  } else {
    answer = "Promise.resolve(" + state.reply.dump() + ")";
  }
  // Only the first refresh is answered, so that the state stays on screen.
  return "let answered = false;"
         "window.__PEXORA_BRIDGE__ = {"
         "  invoke(name) {"
         "    if (name === 'get_status') {"
         "      if (answered) return new Promise(() => {});"
         "      answered = true;"
         "      return " +
         answer +
         ";"
         "    }"
         "    if (name === 'restart_engine') return new Promise(() => {});"
         "    return Promise.resolve(null);"
         "  },"
         "  currentWindow() { return { onCloseRequested() {}, hide: async () => {} }; },"
         "};";
}

// Waits for the state on screen and a painted frame, then measures the page.
constexpr const char* kMeasure = R"js(
if (restart) document.getElementById("restart").click();
const status = document.getElementById("engine-status");
await new Promise((done) => {
  const check = () => (status.textContent === expected ? done() : setTimeout(check, 20));
  check();
});
await document.fonts.ready;
await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
const lines = (node) => {
  const range = document.createRange();
  range.selectNodeContents(node);
  return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
};
const doc = document.scrollingElement;
const message = document.getElementById("message");
return JSON.stringify({
  width: window.innerWidth,
  height: window.innerHeight,
  overflowX: doc.scrollWidth - window.innerWidth,
  overflowY: doc.scrollHeight - window.innerHeight,
  deviceLines: lines(document.getElementById("device-name")),
  device: document.getElementById("device-name").textContent,
  messageCut: !message.hidden && message.scrollHeight > message.clientHeight + 1,
  hintBottom: Math.round(document.querySelector(".hint").getBoundingClientRect().bottom),
});
)js";

class NullPlatform : public pexora::shell::Platform {
 public:
  void show_main_window() override {}
  void reveal_main_window() override {}
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
  std::optional<std::string> open_path(const std::string&) override { return std::nullopt; }
  void quit(int) override {}
};

// Runs the main loop until `done` is set.
void run_until(const bool& done) {
  while (!done) g_main_context_iteration(nullptr, TRUE);
}

struct Probe {
  GtkApplication* gtk_app;
  App* app;
  std::string out_dir;
  int failures = 0;
};

void check_state(Probe& probe, const State& state) {
  GtkWidget* window = pexora::shell::linux_ui::create_status_window(probe.gtk_app, *probe.app);
  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(state).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);  // in place before the page's first load starts
  // The window shows itself once the page has loaded.
  while (!gtk_widget_get_visible(window)) g_main_context_iteration(nullptr, TRUE);

  struct Result {
    bool done = false;
    std::string text;
  } result;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "expected", "s", state.status_text);
  g_variant_dict_insert(&args, "restart", "s", state.restart ? "yes" : "");
  webkit_web_view_call_async_javascript_function(
      view, kMeasure, -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), res, &error);
        if (value == nullptr) {
          r->text = std::string("error: ") + error->message;
          g_error_free(error);
        } else {
          char* s = jsc_value_to_string(value);
          r->text = s;
          g_free(s);
          g_object_unref(value);
        }
        r->done = true;
      },
      &result);
  run_until(result.done);

  std::vector<std::string> faults;
  json m = json::parse(result.text, nullptr, false);
  if (m.is_discarded()) {
    faults.push_back(result.text);
  } else {
    if (m["width"] != 440 || m["height"] != 560) faults.push_back("the page is not 440 x 560");
    if (m["overflowX"].get<int>() > 0) faults.push_back("scrolls sideways");
    if (m["overflowY"].get<int>() > 0) faults.push_back("scrolls down");
    if (m["deviceLines"] != 1) faults.push_back("the Device value takes more than one line");
    if (m["messageCut"].get<bool>() && !state.message_may_be_cut) {
      faults.push_back("the message is cut");
    }
  }
  std::printf("%-16s %s %s\n", state.name, faults.empty() ? "fits" : "DOES NOT FIT",
              result.text.c_str());
  for (const auto& f : faults) std::printf("  %s\n", f.c_str());
  probe.failures += !faults.empty();

  if (!probe.out_dir.empty()) {
    struct Shot {
      bool done = false;
      cairo_surface_t* surface = nullptr;
    } shot;
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* s = static_cast<Shot*>(data);
          s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
          s->done = true;
        },
        &shot);
    run_until(shot.done);
    std::string file = probe.out_dir + "/status-" + state.name + ".png";
    if (shot.surface == nullptr ||
        cairo_surface_write_to_png(shot.surface, file.c_str()) != CAIRO_STATUS_SUCCESS) {
      std::printf("  could not save %s\n", file.c_str());
      ++probe.failures;
    }
    if (shot.surface != nullptr) cairo_surface_destroy(shot.surface);
  }
  gtk_widget_destroy(window);
}

}  // namespace

int main(int argc, char** argv) {
  Probe probe{};
  if (argc > 1) probe.out_dir = argv[1];
  boost::asio::thread_pool pool(1);
  NullPlatform platform;
  pexora::shell::SteadyClock clock;
  pexora::shell::PosixProcessStarter starter;
  App app{
      pool.get_executor(),
      platform,
      clock,
      starter,
      std::make_shared<spdlog::logger>("probe", std::make_shared<spdlog::sinks::null_sink_mt>()),
      {},
      std::nullopt,
      {},
      "",
      pexora::shell::kEnginePort,
      {}};
  probe.app = &app;
  probe.gtk_app = gtk_application_new("com.pexora.companion.states", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(probe.gtk_app, "activate", G_CALLBACK(+[](GApplication* gapp, gpointer data) {
                     auto& p = *static_cast<Probe*>(data);
                     g_application_hold(gapp);
                     for (const auto& state : states()) check_state(p, state);
                     g_application_release(gapp);
                   }),
                   &probe);
  g_application_run(G_APPLICATION(probe.gtk_app), 0, nullptr);
  pool.join();
  std::fflush(stdout);
  // Ends as the shell does: GTK and WebKit keep what they hold until the process ends.
  std::_Exit(probe.failures == 0 ? 0 : 1);
}
