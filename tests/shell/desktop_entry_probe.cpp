// What the desktop's menus and link handling see, through GIO, as a desktop environment asks:
//   desktop_entry_probe shown <desktop id>   exit 0 when the entry is found and shown in menus,
//                                            1 when it is hidden, 2 when there is none
//   desktop_entry_probe handler <scheme>     prints the default handler's id and command line
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: desktop_entry_probe shown <id> | handler <scheme>\n");
    return 64;
  }
  if (std::strcmp(argv[1], "shown") == 0) {
    GDesktopAppInfo* info = g_desktop_app_info_new(argv[2]);
    if (info == nullptr) return 2;
    const bool shown = g_app_info_should_show(G_APP_INFO(info)) != FALSE;
    std::printf("%s: %s (%s)\n", argv[2], shown ? "shown" : "hidden",
                g_desktop_app_info_get_filename(info));
    g_object_unref(info);
    return shown ? 0 : 1;
  }
  if (std::strcmp(argv[1], "handler") == 0) {
    GAppInfo* info = g_app_info_get_default_for_uri_scheme(argv[2]);
    if (info == nullptr) return 2;
    std::printf("%s %s\n", g_app_info_get_id(info), g_app_info_get_commandline(info));
    g_object_unref(info);
    return 0;
  }
  return 64;
}
