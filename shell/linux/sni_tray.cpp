/*
 * Puts an icon and a menu into the desktop's tray by exporting two D-Bus objects on the session
 * bus. build_tray connects, makes the Tray record that the callbacks share, exports both objects,
 * and only then claims a bus name and watches for the tray host, so that a host finds the objects
 * in place when it asks. Reads are answered from constants and an icon prepared at start. A menu
 * click passes through menu_event to on_tray_menu_item, which acts at once or starts a coroutine.
 */
#include "linux/sni_tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "core/handoff.hpp"
#include "core/status_bridge.hpp"
#include "core/supervisor.hpp"

namespace pexora::shell::linux_ui {
namespace {

// The types here must match the variants that item_property returns, and a property added here
// needs a branch there. The values stay the same after start, so hosts need no change signal.
constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// GDBus turns away calls whose arguments don't fit these signatures before menu_method runs, so
// the unpacking there does no type checks. A type changed here must change in the format strings
// there too.
constexpr const char* kMenuXml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/>
   <arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/>
   <arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/>
   <arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/>
   <arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/>
   <arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated">
   <arg type="u" name="revision"/>
   <arg type="i" name="parent"/>
  </signal>
  <signal name="ItemActivationRequested">
   <arg type="i" name="id"/>
   <arg type="u" name="timestamp"/>
  </signal>
 </interface>
</node>)xml";

// The label is what the desktop displays; the id is the key that on_tray_menu_item compares, so an
// id changed in kMenu must change there as well.
struct MenuItem {
  const char* id;
  const char* label;
};

// dbusmenu ids 1 to 5; 0 is the root.
constexpr std::array<MenuItem, 5> kMenu = {{{"show", "Open Status"},
                                            {"open", "Open Pexora"},
                                            {"restart", "Restart Companion"},
                                            {"logs", "View Logs"},
                                            {"quit", "Quit"}}};

struct Tray {
  App* app;
  GDBusConnection* bus = nullptr;
  // The same text is claimed on the bus and sent to the watcher; the two must agree for the host
  // to find the item.
  std::string bus_name;
  GVariant* icon = nullptr;  // a(iiay), floating reference sunk once
};

// The D-Bus callbacks get the tray as their user data.
Tray& tray_of(gpointer user_data) {
  return *static_cast<Tray*>(user_data);
}

// Loads the icon from the program's resources and repacks it as a one-element pixmap array. If
// loading fails the array stays empty and the tray is still built.
GVariant* icon_pixmaps() {
  GError* error = nullptr;
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_resource("/com/pexora/companion/icons/pexora-companion-32.png", &error);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (pixbuf != nullptr) {
    // The result has four channels even when the image has no alpha, which the x * 4 step below
    // relies on. FALSE means that no colour is turned transparent.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    int w = gdk_pixbuf_get_width(rgba), h = gdk_pixbuf_get_height(rgba);
    // Rows may be padded, so a row starts at y * stride and not at y * w * 4. For a 32 x 32 image
    // a row holds 128 bytes of pixels and the output 4096 bytes, without padding.
    int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* px = gdk_pixbuf_read_pixels(rgba);
    GByteArray* argb = g_byte_array_sized_new(static_cast<guint>(w * h * 4));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // The pixbuf stores red, green, blue, alpha. A pixel 10, 20, 30, 255 leaves as 255, 10,
        // 20, 30.
        const guchar* p = px + y * stride + x * 4;
        const guchar out[4] = {p[3], p[0], p[1], p[2]};  // ARGB, network byte order
        g_byte_array_append(argb, out, 4);
      }
    }
    // The variant copies the bytes, so the array can be released below.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb->data, argb->len, 1);
    g_variant_builder_add(&builder, "(ii@ay)", w, h, bytes);
    g_byte_array_unref(argb);
    // Adding alpha made a second pixbuf, so there are two to release.
    g_object_unref(rgba);
    g_object_unref(pixbuf);
  }
  g_clear_error(&error);
  // Sinking turns the floating reference into one the tray owns for good; otherwise the first
  // reply would use it up.
  return g_variant_ref_sink(g_variant_builder_end(&builder));
}

// With no elements to infer it from, the element type must be given. The result is floating and is
// taken over by whoever uses it.
GVariant* empty_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// Each property in kItemXml has its branch. GDBus takes over the reference it gets back, so fresh
// floating values can be returned as they are. The nullptr at the end sets no error, so it must
// stay out of reach for declared names.
GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* name, GError**, gpointer user_data) {
  std::string_view p = name;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string("pexora-companion");
  if (p == "Title") return g_variant_new_string("Pexora Companion");
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
      p == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  // The icon is shared by all reads. GDBus drops the reference it is given, so without this extra
  // one the first read would release the tray's own.
  if (p == "IconPixmap") return g_variant_ref(tray_of(user_data).icon);
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
  if (p == "ToolTip") {
    // The @ inserts a finished variant, here the empty array, and takes over its floating
    // reference.
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), "Pexora Companion", "");
  }
  // FALSE tells the host that a left click should call Activate instead of opening the menu, which
  // item_method depends on.
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  // This must be the path under which build_tray exports the menu object.
  if (p == "Menu") return g_variant_new_object_path(kTrayMenuPath);
  return nullptr;
}

void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant*, GDBusMethodInvocation* invocation, gpointer user_data) {
  // A left click arrives as Activate: show the status window. The other clicks are left to
  // the desktop, which shows the menu.
  if (std::string_view(method) == "Activate") tray_of(user_data).app->platform.show_main_window();
  // None of the item's methods has a result, so one empty reply serves them all. Leaving it out
  // would keep the caller waiting until its timeout.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Builds the full property dictionary of one menu entry as a floating variant. The id must already
// have passed valid_menu_id, because it indexes kMenu unchecked.
GVariant* menu_item_properties(int id) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // The root has no label; this property tells the host that it has children to show.
  if (id == 0) {
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else {
    // Ids start at 1 and the array at 0: id 1 reads kMenu[0], "Open Status", and id 5 reads
    // kMenu[4], "Quit".
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(kMenu[id - 1].label));
    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&props);
}

// Builds a node and, for the root, its children down to the given depth, where 0 means none and a
// negative depth means no limit. With id 0 and depth -1 the five entries are built with depth -2
// and stop there, since only id 0 has children. With id 0 and depth 0 the root comes back without
// children.
GVariant* menu_layout(int id, int depth) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0) {
    for (int i = 1; i <= static_cast<int>(kMenu.size()); ++i) {
      g_variant_builder_add(&children, "v", menu_layout(i, depth - 1));
    }
  }
  // The av format takes the builder itself and ends it, so it must not be ended or cleared again.
  return g_variant_new("(i@a{sv}av)", id, menu_item_properties(id), &children);
}

// Accepts the root and the entries, 0 to 5. Calls from the bus can carry any number, so this check
// comes before kMenu is indexed.
bool valid_menu_id(int id) {
  return id >= 0 && id <= static_cast<int>(kMenu.size());
}

// Acts on clicks only; other event types pass without effect. Id 0 is left out because it would
// index kMenu at -1. A click on id 3 passes on kMenu[2].id, "restart".
void menu_event(Tray& tray, int id, const char* event_id) {
  if (id >= 1 && id <= static_cast<int>(kMenu.size()) && std::string_view(event_id) == "clicked") {
    on_tray_menu_item(*tray.app, kMenu[id - 1].id);
  }
}

// Answers the host's menu calls. Each path must finish the invocation exactly once, which is why
// the error cases return straight away.
void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* params, GDBusMethodInvocation* invocation, gpointer user_data) {
  std::string_view m = method;
  if (m == "GetLayout") {
    gint32 parent = 0, depth = -1;
    // The nullptr skips the list of wanted property names, so the reply carries the full set
    // whatever the host asked for.
    g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
    if (!valid_menu_id(parent)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                 "no such menu item");
      return;
    }
    // The menu is fixed, so its revision stays at 1. A menu that changed would need a rising
    // number and a LayoutUpdated signal.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", 1u, menu_layout(parent, depth)));
  } else if (m == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    // The ai format allocates an iterator, which has to be freed after the loop.
    g_variant_get(params, "(ai@as)", &ids, nullptr);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id = 0;
    while (g_variant_iter_loop(ids, "i", &id)) {
      // Unknown ids are left out without an error: a request for 1 and 9 returns the properties of
      // 1 only.
      if (valid_menu_id(id)) g_variant_builder_add(&out, "(i@a{sv})", id, menu_item_properties(id));
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    // With &s the name points into the parameters, so it is not freed and must not be kept after
    // the call.
    g_variant_get(params, "(i&s)", &id, &name);
    GVariant* props = valid_menu_id(id) ? menu_item_properties(id) : nullptr;
    GVariant* value = props != nullptr ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    // The lookup returned a reference of its own, so the dictionary can go before the value is
    // used.
    if (props != nullptr) g_variant_unref(g_variant_ref_sink(props));
    // Reached both for an unknown id and for a property the entry lacks, such as "label" on the
    // root.
    if (value == nullptr) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                 "no such property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    // The reply holds its own reference to the value; this releases the one from the lookup.
    g_variant_unref(value);
  } else if (m == "Event") {
    gint32 id = 0;
    const gchar* event_id = nullptr;
    g_variant_get(params, "(i&s@vu)", &id, &event_id, nullptr, nullptr);
    // The action is started before the reply is sent. An unknown id has no effect here and still
    // gets the empty reply, whereas EventGroup reports it.
    menu_event(tray_of(user_data), id, event_id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const gchar* event_id = nullptr;
    while (g_variant_iter_loop(events, "(i&svu)", &id, &event_id, nullptr, nullptr)) {
      // Valid events run even when others in the group fail. Clicks on 2 and 8 start "open" and
      // return 8 as the only error.
      if (valid_menu_id(id)) {
        menu_event(tray_of(user_data), id, event_id);
      } else {
        g_variant_builder_add(&errors, "i", id);
      }
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
  } else if (m == "AboutToShow") {
    // The layout is fixed, so the host never has to fetch it again before showing the menu.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    // Two empty lists: no entry to update and no id in error. An empty array needs its type named.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }
}

// Works under the same terms as item_property: the reference passes to GDBus, and each property in
// kMenuXml has its branch.
GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* name, GError**, gpointer) {
  std::string_view p = name;
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  // The explicit length 0 makes the null pointer valid and gives an empty string array.
  if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// Runs when the watcher's name gains an owner, and calls that owner directly. With no callback
// given, the reply and any failure are dropped, so the program goes on without a tray.
void register_with_watcher(GDBusConnection* bus, const gchar*, const gchar* owner,
                           gpointer user_data) {
  g_dbus_connection_call(bus, owner, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "RegisterStatusNotifierItem",
                         g_variant_new("(s)", tray_of(user_data).bus_name.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// Parses the XML and registers its first interface at the path, returning the error text on
// failure. The XML must hold an interface, and the tray must outlive the registration, as it is
// passed on as a bare pointer.
std::optional<std::string> export_object(GDBusConnection* bus, const char* xml, const char* path,
                                         const GDBusInterfaceVTable* vtable, Tray* tray) {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
  if (node == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    return text;
  }
  guint id = g_dbus_connection_register_object(bus, path, node->interfaces[0], vtable, tray,
                                               nullptr, &error);
  // The registration holds its own reference to the interface description, so the parsed tree can
  // be released whether or not it succeeded.
  g_dbus_node_info_unref(node);
  // An id of 0 means failure, for instance when the path already carries this interface.
  if (id == 0) {
    std::string text = error->message;
    g_error_free(error);
    return text;
  }
  return std::nullopt;
}

}  // namespace

// Showing the window is a direct call; the other items run as coroutines through spawn_task. The
// tasks hold a bare pointer to App, so App must outlive them. An unknown id does nothing.
void on_tray_menu_item(App& app, const std::string& id) {
  App* a = &app;
  if (id == "show") {
    app.platform.show_main_window();
  } else if (id == "open") {
    spawn_task(app, [a]() -> boost::asio::awaitable<void> { co_await open_pexora(*a); });
  } else if (id == "restart") {
    spawn_task(app, [a]() -> boost::asio::awaitable<void> { co_await restart_engine(*a); });
  } else if (id == "logs") {
    spawn_task(app, [a]() -> boost::asio::awaitable<void> { co_await open_logs(*a); });
  } else if (id == "quit") {
    // quit_sequence is an ordinary call; the co_return is what makes this lambda a coroutine like
    // the others.
    spawn_task(app, [a]() -> boost::asio::awaitable<void> {
      quit_sequence(*a);
      co_return;
    });
  }
}

// Returns early with the error text, so no name is claimed and no host is told unless both exports
// succeeded.
std::optional<std::string> build_tray(App& app) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string text = std::string("no session bus for the tray: ") + error->message;
    g_error_free(error);
    return text;
  }
  // Lives until the process ends: the bus may call back at any time.
  auto* tray = new Tray{
      &app, bus, "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1", icon_pixmaps()};

  // The third entry, the property setter, is null because both interfaces declare their properties
  // read-only.
  static const GDBusInterfaceVTable kItemVtable = {item_method, item_property, nullptr, {}};
  static const GDBusInterfaceVTable kMenuVtable = {menu_method, menu_property, nullptr, {}};
  if (auto err = export_object(bus, kItemXml, kTrayItemPath, &kItemVtable, tray)) return err;
  if (auto err = export_object(bus, kMenuXml, kTrayMenuPath, &kMenuVtable, tray)) return err;
  // The process id keeps the name distinct among running programs: process 4321 claims
  // org.kde.StatusNotifierItem-4321-1. No callbacks are given, so the outcome of the claim is not
  // awaited.
  g_bus_own_name_on_connection(bus, tray->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                               nullptr, nullptr, nullptr);
  // Registers now if a tray host runs, and again whenever one starts later.
  g_bus_watch_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                 G_BUS_NAME_WATCHER_FLAGS_NONE, register_with_watcher, nullptr,
                                 tray, nullptr);
  return std::nullopt;
}

}  // namespace pexora::shell::linux_ui
