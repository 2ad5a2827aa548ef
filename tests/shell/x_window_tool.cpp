// A small X11 helper for the session test: reports whether the top-level window with a
// title is mapped, and asks it to close the way a window manager's close button does
// (WM_DELETE_WINDOW).
//   x_window_tool state <title>   prints "viewable WxH+X+Y", "unmapped WxH+X+Y" or "none"
//   x_window_tool close <title>   exits 1 when there is no such window
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Of the root's children named `title`, the largest (GTK adds a small leader window with the
// same name).
Window find_window(Display* d, const std::string& title, XWindowAttributes* attrs) {
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr, best = 0;
  unsigned int n = 0;
  long best_area = -1;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
  for (unsigned int i = 0; i < n; ++i) {
    char* name = nullptr;
    if (!XFetchName(d, children[i], &name) || name == nullptr) continue;
    bool match = title == name;
    XFree(name);
    XWindowAttributes a;
    if (!match || !XGetWindowAttributes(d, children[i], &a)) continue;
    long area = static_cast<long>(a.width) * a.height;
    if (area > best_area) {
      best_area = area;
      best = children[i];
      *attrs = a;
    }
  }
  if (children != nullptr) XFree(children);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s state|close <title>\n", argv[0]);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  XWindowAttributes a;
  Window w = find_window(d, argv[2], &a);
  int status = 0;
  if (std::strcmp(argv[1], "state") == 0) {
    if (w == 0) {
      std::printf("none\n");
    } else {
      std::printf("%s %dx%d+%d+%d\n", a.map_state == IsViewable ? "viewable" : "unmapped", a.width,
                  a.height, a.x, a.y);
    }
  } else if (std::strcmp(argv[1], "close") == 0 && w != 0) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XSync(d, False);
  } else {
    status = 1;
  }
  XCloseDisplay(d);
  return status;
}
