// A stand-in for the desktop's tray host on the session bus: owns
// org.kde.StatusNotifierWatcher and prints every item that registers, one per line, so the
// session test can check that the shell's tray item announces itself.
#include <gio/gio.h>

#include <cstdio>

namespace {

// Publishes a minimal watcher object, with this XML telling GDBus which calls and properties it
// has. main requests the bus name and runs the loop; on_bus registers the object, on_name reports
// ownership, and on_method prints item registrations. No registration is stored, so the property
// answers stay fixed.
constexpr const char* kXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
 </interface>
</node>)xml";

void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
               const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // The & in the format borrows the string from params, so it must not be freed or kept after
    // the call.
    g_variant_get(params, "(&s)", &service);
    std::printf("registered %s from %s\n", service, sender);
    std::fflush(stdout);
  }
  // Answers both methods, a host registration included, with an empty result. Without a reply the
  // caller would wait until its call times out.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                      GError**, gpointer) {
  if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) return g_variant_new_strv(nullptr, 0);
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  // Reached for ProtocolVersion, the one property of the XML that is not tested above.
  return g_variant_new_int32(0);
}

void on_bus(GDBusConnection* bus, const gchar*, gpointer) {
  static const GDBusInterfaceVTable kVtable = {on_method, on_property, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  // Registering in the bus-acquired callback puts the object in place before the name is
  // requested, so a client that sees the name can already call it.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &kVtable,
                                    nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(node);
}

void on_name(GDBusConnection*, const gchar* name, gpointer) {
  // Printed once the bus has granted the name; a reader can take this line as the sign that
  // registrations will be received.
  std::printf("owned %s\n", name);
  std::fflush(stdout);
}

}  // namespace

int main() {
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus, on_name, nullptr, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
