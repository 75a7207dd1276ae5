#include "platform/gtk/gtk_window_input.h"

#include <memory>

namespace orvel {
namespace {

// The developer tools of one view. The engine drops a close asked for while the tools are
// still opening (and the tools it then shows cannot be closed by the next press either), so a
// press in that time is kept and carried out once they are shown.
// Kept on the view, whose life it shares.
struct DevtoolsToggle {
  bool opening = false;
  bool close_when_shown = false;
};

constexpr char kDevtoolsToggleKey[] = "orvel-devtools-toggle";

DevtoolsToggle* toggle_of(WebKitWebView* view) {
  return static_cast<DevtoolsToggle*>(g_object_get_data(G_OBJECT(view), kDevtoolsToggleKey));
}

void close_devtools(WebKitWebView* view) {
  if (DevtoolsToggle* toggle = toggle_of(view)) *toggle = {};
  webkit_web_inspector_close(webkit_web_view_get_inspector(view));
}

// After the engine's own handler has docked the tools or opened their window.
gboolean devtools_shown_cb(WebKitWebInspector*, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  DevtoolsToggle* toggle = toggle_of(view);
  if (toggle == nullptr) return FALSE;
  toggle->opening = false;
  if (toggle->close_when_shown) {
    toggle->close_when_shown = false;
    // Not from inside the engine's own signal; the view is kept until then.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer d) {
          close_devtools(static_cast<WebKitWebView*>(d));
          return G_SOURCE_REMOVE;
        },
        g_object_ref(view), g_object_unref);
  }
  return FALSE;
}

void devtools_closed_cb(WebKitWebInspector*, gpointer data) {
  if (DevtoolsToggle* toggle = toggle_of(static_cast<WebKitWebView*>(data))) *toggle = {};
}

gboolean devtools_key_cb(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  GdkModifierType mods =
      static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
  if (mods != (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) return FALSE;
  if (event->keyval != GDK_KEY_I && event->keyval != GDK_KEY_i) return FALSE;
  DevtoolsToggle* toggle = toggle_of(view);
  if (toggle == nullptr) return FALSE;
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  const bool present = webkit_web_inspector_get_web_view(inspector) != nullptr;
  if (toggle->opening && present) {
    // A second press while they open takes back the first one's close.
    toggle->close_when_shown = !toggle->close_when_shown;
  } else if (present) {
    close_devtools(view);
  } else {
    *toggle = {.opening = true};
    webkit_web_inspector_show(inspector);
  }
  return TRUE;
}

struct DropHandler {
  std::function<void(const std::vector<std::string>&)> on_drop;
};

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// A drag the host takes: it comes from another program and offers a file list.
bool ours(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  }
  return false;
}

gboolean drag_motion_cb(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                        gpointer) {
  if (!ours(context)) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  // Handled: the view's own handler, which would tell the page, does not run.
  return TRUE;
}

void drag_leave_cb(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
  if (ours(context)) g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean drag_drop_cb(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                      gpointer) {
  if (!ours(context)) return FALSE;
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void drag_data_received_cb(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* data, guint, guint time, gpointer user) {
  if (!ours(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u != nullptr; ++u) {
      // Only local files: other addresses in the list are not the member's files.
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  if (!paths.empty()) static_cast<DropHandler*>(user)->on_drop(paths);
}

}  // namespace

void install_devtools_key(GtkWindow* window, WebKitWebView* view) {
  g_object_set_data_full(G_OBJECT(view), kDevtoolsToggleKey, new DevtoolsToggle,
                         [](gpointer p) { delete static_cast<DevtoolsToggle*>(p); });
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  g_signal_connect_after(inspector, "attach", G_CALLBACK(devtools_shown_cb), view);
  g_signal_connect_after(inspector, "open-window", G_CALLBACK(devtools_shown_cb), view);
  g_signal_connect(inspector, "closed", G_CALLBACK(devtools_closed_cb), view);
  g_signal_connect(window, "key-press-event", G_CALLBACK(devtools_key_cb), view);
}

void install_drop_handler(WebKitWebView* view,
                          std::function<void(const std::vector<std::string>&)> on_drop) {
  auto* handler = new DropHandler{std::move(on_drop)};
  g_object_set_data_full(G_OBJECT(view), "orvel-drop-handler", handler,
                         [](gpointer p) { delete static_cast<DropHandler*>(p); });
  g_signal_connect(view, "drag-motion", G_CALLBACK(drag_motion_cb), handler);
  g_signal_connect(view, "drag-leave", G_CALLBACK(drag_leave_cb), handler);
  g_signal_connect(view, "drag-drop", G_CALLBACK(drag_drop_cb), handler);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(drag_data_received_cb), handler);
}

}  // namespace orvel
