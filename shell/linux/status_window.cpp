/*
 * Shows the status page in a fixed-size GTK window around a WebKit view. create_status_window sets
 * up a web context that serves the page from the program's resources, connects the handlers for
 * messages, navigation, closing and loading, and only then starts the load. Commands from the page
 * go to dispatch_command, and their outcomes come back through run_on_main, because WebKit and GTK
 * objects belong to the main thread. The message and close handlers share one StatusWindow record
 * that is never freed.
 */
#include "linux/status_window.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>
#include <string_view>

#include "core/status_bridge.hpp"
#include "linux/main_thread.hpp"

namespace pexora::shell::linux_ui {
namespace {

// Has no slash at the end because request paths bring their own: "/app.js" becomes
// "/com/pexora/companion/ui/app.js".
constexpr const char* kResourceRoot = "/com/pexora/companion/ui";

// Goes by the ending alone and minds upper and lower case. A new kind of page file needs a line
// here, or it is sent as plain bytes.
const char* content_type_for(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// app://ui/<file>: the page's files from the program's resources, nothing else.
void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  GError* error = nullptr;
  GBytes* bytes = nullptr;
  // A path with ".." skips the lookup, leaves bytes null and ends in the same not-found answer as
  // a missing file.
  if (path.find("..") == std::string::npos) {
    bytes = g_resources_lookup_data((kResourceRoot + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                    &error);
  }
  if (bytes == nullptr) {
    // Replaces the lookup's error, if there is one, with a uniform one naming the path. After a
    // skipped lookup error is still null, which g_clear_error accepts.
    g_clear_error(&error);
    error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, content_type_for(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response holds the stream and the stream holds the bytes, so dropping these references
  // does not cut the transfer short.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

bool has_scheme(std::string_view uri, std::string_view scheme) {
  if (uri.size() <= scheme.size() || uri[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (g_ascii_tolower(uri[i]) != scheme[i]) return false;
  }
  return true;
}

// These are the only schemes handed to the desktop; a file: link, for example, is not.
bool opens_outside(std::string_view uri) {
  return has_scheme(uri, "http") || has_scheme(uri, "https") || has_scheme(uri, "mailto") ||
         has_scheme(uri, "tel");
}

// The page stays on app://ui. Links meant for a new window (target "_blank", or a click with
// Control or Shift held) to web, mail and phone addresses go to the desktop's default handler.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  // FALSE leaves responses to WebKit's default. It must come first, because the cast below is
  // wrong for a response decision.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* app = static_cast<App*>(data);
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri != nullptr ? uri : "";
  guint modifiers = webkit_navigation_action_get_modifiers(action);
  guint button = webkit_navigation_action_get_mouse_button(action);
  // Button 0 means that no mouse button was involved, as with the keyboard, and counts like a left
  // click. Control with a left click on an https link opens it outside; adding Alt, or using the
  // middle button, sets left_alone and the link is ignored.
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                    (button <= 1 && (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0);
  bool left_alone =
      (modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK)) != 0 || button > 1;
  if (new_window && !left_alone && opens_outside(target)) {
    webkit_policy_decision_ignore(decision);
    app->platform.open_url(std::string(target));
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && has_scheme(target, kPageScheme) &&
      target.starts_with("app://ui/")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else is dropped, including a plain click on a web link and a request to open one of
  // the page's own files in a new window.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Returns an empty string when the value is no object, the member is missing or it isn't a string,
// so callers can't tell these cases apart from an empty text.
std::string message_member(JSCValue* value, const char* name) {
  if (!jsc_value_is_object(value) || !jsc_value_object_has_property(value, name)) return {};
  JSCValue* member = jsc_value_object_get_property(value, name);
  std::string text;
  if (jsc_value_is_string(member)) {
    char* s = jsc_value_to_string(member);
    text = s;
    g_free(s);
  }
  g_object_unref(member);
  return text;
}

// Holds bare pointers, valid because on_delete hides the window instead of letting GTK destroy it.
struct StatusWindow {
  App* app;
  GtkWidget* window;
  WebKitWebView* view;
};

// The page receives a JavaScript string holding JSON, not an object, and has to parse it.
void reply_value(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& json) {
  JSCValue* value = jsc_value_new_string(context, json.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// Messages of the page: {command: name} runs a command of the shell and answers with its value
// as JSON text or rejects with its error text; {window: "hide"} hides the window. Replies are
// delivered on the main thread.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* sw = static_cast<StatusWindow*>(data);
  JSCContext* context = jsc_value_get_context(value);
  std::string window_op = message_member(value, "window");
  // The window member wins: a message that also has a command only gets its window operation.
  if (!window_op.empty()) {
    if (window_op == "hide") {
      gtk_widget_hide(sw->window);
      reply_value(reply, context, "null");
    } else {
      webkit_script_message_reply_return_error_message(reply, "unknown window operation");
    }
    return TRUE;
  }
  std::string name = message_member(value, "command");
  // The outcome may arrive after this handler has returned, when WebKit has let go of both
  // objects. These references keep them alive until then.
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  bool handled = dispatch_command(*sw->app, name, [reply, context](CommandOutcome outcome) {
    run_on_main([reply, context, outcome] {
      if (outcome.ok) {
        reply_value(reply, context, outcome.value_json);
      } else {
        webkit_script_message_reply_return_error_message(reply, outcome.error.c_str());
      }
      // Released here, after the answer and on the main thread, to balance the two references
      // taken before the dispatch.
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
  // Counts on a false result meaning that the callback will not run; otherwise the reply would be
  // answered and released twice.
  if (!handled) {
    std::string text = "command " + name + " not found";
    webkit_script_message_reply_return_error_message(reply, text.c_str());
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  // TRUE tells WebKit that the reply is taken care of, even if it is sent later.
  return TRUE;
}

// Closing only hides the window; the page hears of it as the event "pexora:close-requested".
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* sw = static_cast<StatusWindow*>(data);
  static const char kScript[] =
      "window.dispatchEvent(new Event('pexora:close-requested', {cancelable: true}));";
  // The call only queues the script and nobody reads its result, so the page can't keep the window
  // open by cancelling the event.
  webkit_web_view_evaluate_javascript(sw->view, kScript, -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  gtk_widget_hide(widget);
  // TRUE stops GTK's default, which would destroy the window and the view that StatusWindow points
  // to.
  return TRUE;
}

// The page polls every 4 seconds also while the window is hidden; WebKit stretches the timers of
// hidden pages unless this feature is off.
void keep_timers_while_hidden(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    // The feature is looked up by name, so a WebKit without it simply keeps its settings.
    if (std::strcmp(webkit_feature_get_identifier(feature), "HiddenPageDOMTimerThrottling") == 0) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

// The window appears once its page has loaded, so that it never shows an empty frame at start.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  // Disconnecting makes this a one-time step: a later load won't bring back a window the user has
  // hidden. Function and data must both equal those given when connecting.
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_load_changed), data);
  gtk_widget_show(static_cast<GtkWidget*>(data));
}

}  // namespace

// Returns the window still hidden. The App is kept by address in the handlers and must outlive the
// window.
GtkWidget* create_status_window(GtkApplication* gtk_app, App& app) {
  // An ephemeral context keeps the page's data in memory and writes none to disk.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve_page_file, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Makes WebKit treat the page like one from https, so features reserved for secure origins work.
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The variable only has to exist; even an empty value turns the output on.
  webkit_settings_set_enable_write_console_messages_to_stdout(
      settings, g_getenv("PEXORA_SHELL_CONSOLE") != nullptr);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  keep_timers_while_hidden(settings);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The context and the content manager can be set only while the view is being constructed, hence
  // g_object_new.
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                   settings, "user-content-manager", ucm, nullptr));
  // The view holds its own references from here on. The content manager is released later, once
  // its signal is connected.
  g_object_unref(settings);
  g_object_unref(context);

  GtkWidget* window = gtk_application_window_new(gtk_app);
  gtk_widget_set_name(window, "main");
  gtk_window_set_role(GTK_WINDOW(window), "main");
  gtk_window_set_title(GTK_WINDOW(window), "Pexora Companion");
  // Exactly 440 x 560 whatever the page's own size: a web view asks for its content's height.
  GdkGeometry size{};
  size.min_width = size.max_width = 440;
  size.min_height = size.max_height = 560;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &size,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_default_size(GTK_WINDOW(window), 440, 560);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  auto* sw = new StatusWindow{&app, window, view};  // lives as long as the program
  // Connected before the handler is registered, so no message can arrive unheard. The detail after
  // the colons must equal the registered name.
  g_signal_connect(ucm, "script-message-with-reply-received::pexora", G_CALLBACK(on_script_message),
                   sw);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "pexora", nullptr);
  g_object_unref(ucm);
  // Each handler casts its data unchecked, so what is passed must fit: the App here, the
  // StatusWindow for messages and closing, the window for on_load_changed.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), sw);

  // Until the first frame arrives the view shows the colour at the bottom of the page.
  GdkRGBA background{0xf3 / 255.0, 0xf0 / 255.0, 0xea / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
  // Loading starts after the handlers are connected, so the finish that shows the window can't be
  // missed.
  webkit_web_view_load_uri(view, kPageUrl);
  // Shows only the view inside the still hidden window; on_load_changed shows the window itself.
  gtk_widget_show(GTK_WIDGET(view));
  return window;
}

}  // namespace pexora::shell::linux_ui
