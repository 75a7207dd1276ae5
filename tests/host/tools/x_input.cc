// Input as a user gives it, for the end-to-end tests, through the X server's test extension
// (the events are the server's own, not messages to one program):
//
//   x_input keys WINDOW KEY...   focuses the shown top-level window named WINDOW and presses
//                                the keys (X key names: Control_L, Shift_L, i) together, in
//                                order, then releases them
//   x_input pointer WINDOW X1 Y1 X2 Y2
//                                presses the left button at (X1, Y1) of WINDOW (window
//                                coordinates), moves to (X2, Y2) in small steps and releases
//   x_input drag WINDOW URI...   shows a small window offering the URIs as a file list
//                                (text/uri-list), drags from it onto the middle of WINDOW
//                                and drops there; prints "dropped" or "refused" when the
//                                drag has ended
//
// Exits with 0 when the input was given, 1 when WINDOW is not shown, 2 on a usage error.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The shown top-level window called `name`, or None.
Window find_window(Display* display, const char* name) {
  Window root = DefaultRootWindow(display);
  Window parent, *children = nullptr;
  unsigned count = 0;
  Window found = None;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return None;
  for (unsigned i = count; i-- > 0 && found == None;) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display, children[i], &attrs) || attrs.map_state != IsViewable) {
      continue;
    }
    char* title = nullptr;
    if (XFetchName(display, children[i], &title) && title != nullptr) {
      if (std::strcmp(title, name) == 0) found = children[i];
      XFree(title);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// The middle of `window` in root coordinates.
void middle_of(Display* display, Window window, int* x, int* y) {
  XWindowAttributes attrs;
  XGetWindowAttributes(display, window, &attrs);
  Window child;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), attrs.width / 2,
                        attrs.height / 2, x, y, &child);
}

int press_keys(const char* window_name, const std::vector<std::string>& keys) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  Window window = find_window(display, window_name);
  if (window == None) {
    std::fprintf(stderr, "x_input: no window %s is shown\n", window_name);
    return 1;
  }
  int x, y;
  middle_of(display, window, &x, &y);
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  std::vector<KeyCode> codes;
  for (const std::string& key : keys) {
    KeySym sym = XStringToKeysym(key.c_str());
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (code == 0) {
      std::fprintf(stderr, "x_input: no key %s\n", key.c_str());
      return 2;
    }
    codes.push_back(code);
  }
  for (KeyCode code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    XTestFakeKeyEvent(display, *it, False, CurrentTime);
  }
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}

// ---- pointer ------------------------------------------------------------------------------

int move_pointer(const char* window_name, int x1, int y1, int x2, int y2) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  Window window = find_window(display, window_name);
  if (window == None) {
    std::fprintf(stderr, "x_input: no window %s is shown\n", window_name);
    return 1;
  }
  int ox, oy;
  Window child;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &ox, &oy, &child);
  constexpr int kMoves = 30;
  // Each event is given time to reach the page, as a hand moving the pointer would.
  const timespec pause = {0, 16 * 1000 * 1000};
  XTestFakeMotionEvent(display, -1, ox + x1, oy + y1, CurrentTime);
  XSync(display, False);
  nanosleep(&pause, nullptr);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XSync(display, False);
  nanosleep(&pause, nullptr);
  for (int i = 1; i <= kMoves; ++i) {
    XTestFakeMotionEvent(display, -1, ox + x1 + (x2 - x1) * i / kMoves, oy + y1 + (y2 - y1) * i / kMoves,
                         CurrentTime);
    XSync(display, False);
    nanosleep(&pause, nullptr);
  }
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}

// ---- drag ---------------------------------------------------------------------------------

struct Drag {
  std::vector<std::string> uris;
  Display* display = nullptr;
  GtkWidget* source = nullptr;
  int from_x = 0, from_y = 0, to_x = 0, to_y = 0;
  int step = 0;
  const char* outcome = nullptr;
};

constexpr int kSteps = 30;

void drag_data_get_cb(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                      gpointer user) {
  auto* drag = static_cast<Drag*>(user);
  std::vector<gchar*> list;
  for (std::string& u : drag->uris) list.push_back(u.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
}

void drag_end_cb(GtkWidget*, GdkDragContext*, gpointer user) {
  auto* drag = static_cast<Drag*>(user);
  if (drag->outcome == nullptr) drag->outcome = "refused";
  gtk_main_quit();
}

void drag_failed_cb(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer user) {
  static_cast<Drag*>(user)->outcome = "refused";
}

gboolean drag_drop_done_cb(gpointer user) {
  auto* drag = static_cast<Drag*>(user);
  if (drag->outcome == nullptr) drag->outcome = "dropped";
  return G_SOURCE_REMOVE;
}

void drop_performed_cb(GdkDragContext*, gint, gpointer user) { drag_drop_done_cb(user); }

void drag_begin_cb(GtkWidget*, GdkDragContext* context, gpointer user) {
  g_signal_connect(context, "drop-performed", G_CALLBACK(drop_performed_cb), user);
}

// One step of the pointer's way: press on the source, move in small steps (the engine of
// the target is told at every step), release over the target.
gboolean step_cb(gpointer user) {
  auto* drag = static_cast<Drag*>(user);
  Display* d = drag->display;
  if (drag->step == 0) {
    XTestFakeMotionEvent(d, -1, drag->from_x, drag->from_y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
  } else if (drag->step <= kSteps) {
    int x = drag->from_x + (drag->to_x - drag->from_x) * drag->step / kSteps;
    int y = drag->from_y + (drag->to_y - drag->from_y) * drag->step / kSteps;
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  } else if (drag->step <= kSteps + 5) {
    // A little while over the target, so that it answers before the drop.
    XTestFakeMotionEvent(d, -1, drag->to_x + (drag->step % 2), drag->to_y, CurrentTime);
  } else {
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
    return G_SOURCE_REMOVE;
  }
  XFlush(d);
  ++drag->step;
  return G_SOURCE_CONTINUE;
}

int drag_files(const char* window_name, std::vector<std::string> uris) {
  Drag drag;
  drag.uris = std::move(uris);
  drag.display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  Window target = find_window(drag.display, window_name);
  if (target == None) {
    std::fprintf(stderr, "x_input: no window %s is shown\n", window_name);
    return 1;
  }
  middle_of(drag.display, target, &drag.to_x, &drag.to_y);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry entry = {const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &entry, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-begin", G_CALLBACK(drag_begin_cb), &drag);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(drag_data_get_cb), &drag);
  g_signal_connect(box, "drag-failed", G_CALLBACK(drag_failed_cb), &drag);
  g_signal_connect(box, "drag-end", G_CALLBACK(drag_end_cb), &drag);
  gtk_widget_show_all(window);
  // Over the source once it is shown.
  while (!gtk_widget_get_mapped(window)) gtk_main_iteration();
  gdk_display_sync(gdk_display_get_default());
  int wx, wy;
  gdk_window_get_origin(gtk_widget_get_window(box), &wx, &wy);
  drag.from_x = wx + 60;
  drag.from_y = wy + 60;
  g_timeout_add(40, step_cb, &drag);
  // A drag the target never answers is ended by the toolkit; this only stops a stuck run.
  g_timeout_add_seconds(
      20,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  std::puts(drag.outcome != nullptr ? drag.outcome : "refused");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "keys") == 0) {
    return press_keys(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  }
  if (argc == 7 && std::strcmp(argv[1], "pointer") == 0) {
    return move_pointer(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                        std::atoi(argv[6]));
  }
  if (argc >= 4 && std::strcmp(argv[1], "drag") == 0) {
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    return drag_files(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  }
  std::fprintf(stderr,
               "usage: x_input keys WINDOW KEY... | x_input pointer WINDOW X1 Y1 X2 Y2 | "
               "x_input drag WINDOW URI...\n");
  return 2;
}
