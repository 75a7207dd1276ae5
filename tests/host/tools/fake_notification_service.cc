// A desktop notification service for the end-to-end tests: it owns the notification
// service's name on the session bus it is started on (a private bus of the test), answers
// the calls a notification client makes, and writes every notification it receives as one
// line of JSON to the file named by its first argument:
//   {"app":"Orvel","summary":"...","body":"...","desktopEntry":"..."}
// It prints "ready" on standard output once the name is its own, and runs until it is ended.

#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// GDBus checks the arguments of an incoming call against these signatures before it calls
// method_call_cb, so the callback unpacks them without checks of its own. A changed argument here
// needs the same change in the g_variant_get format there.
constexpr char kIntrospection[] = R"xml(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification">
      <arg type="u" name="id" direction="in"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" name="capabilities" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
  </interface>
</node>
)xml";

// Points into argv, and is set before the main loop can deliver a call.
const char* g_record_path = nullptr;
GDBusNodeInfo* g_info = nullptr;
GMainLoop* g_loop = nullptr;
// Starts at 1 because the notification specification does not allow 0 as an id. The first Notify
// is answered with 1, the second with 2.
guint32 g_next_id = 1;

// Expects a non-null, NUL-terminated string and returns it with its quotes.
std::string json_string(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would
    // be taken for control characters below.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);  // UTF-8 passes through
    }
  }
  return out + "\"";
}

void record(const char* app, const char* summary, const char* body, GVariant* hints) {
  const char* entry = "";
  // The lookup leaves entry alone when the hint is absent or not a string, so the field is then
  // written empty. The pointer is borrowed from hints, which the caller releases only after this
  // function returns.
  g_variant_lookup(hints, "desktop-entry", "&s", &entry);
  std::string line = "{\"app\":" + json_string(app) + ",\"summary\":" + json_string(summary) +
                     ",\"body\":" + json_string(body) + ",\"desktopEntry\":" + json_string(entry) +
                     "}\n";
  // Opening in append mode and closing for each notification puts the whole line in the file
  // before the function returns, and keeps the lines before it.
  if (FILE* f = std::fopen(g_record_path, "a")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
}

void method_call_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "Notify") == 0) {
    const char *app, *icon, *summary, *body;
    guint32 replaces;
    GVariant* actions;
    GVariant* hints;
    gint32 timeout;
    // The "&s" strings are borrowed from parameters and need no freeing; the two "@" values are
    // new references, released below.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &timeout);
    // Recorded before the reply, so a client that has its id can already find the line in the
    // file.
    record(app, summary, body, hints);
    g_variant_unref(actions);
    g_variant_unref(hints);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", g_next_id++));
  } else if (g_strcmp0(method, "CloseNotification") == 0) {
    // A null value sends an empty reply, as the method has no output.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (g_strcmp0(method, "GetCapabilities") == 0) {
    // The "^as" format finds the end of the array by its null entry.
    const char* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "test-notifications", "tests", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
  }
}

// GDBus calls this before it asks for the name, so the object is there by the time clients can
// find the service under it.
void bus_acquired_cb(GDBusConnection* connection, const gchar*, gpointer) {
  static const GDBusInterfaceVTable vtable = {method_call_cb, nullptr, nullptr, {}};
  g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                    g_info->interfaces[0], &vtable, nullptr, nullptr, nullptr);
}

void name_acquired_cb(GDBusConnection*, const gchar*, gpointer) {
  std::puts("ready");
  // Standard output is buffered in full when it is a pipe; without the flush the waiting test
  // would not see the line.
  std::fflush(stdout);
}

// Also called when there is no connection to the bus. Ending the loop lets main return 1.
void name_lost_cb(GDBusConnection*, const gchar* name, gpointer) {
  std::fprintf(stderr, "fake notification service: cannot own %s\n", name);
  g_main_loop_quit(g_loop);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s RECORD_FILE\n", argv[0]);
    return 2;
  }
  g_record_path = argv[1];
  g_info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_loop = g_main_loop_new(nullptr, FALSE);
  // Only starts the request; the callbacks run from the loop below. The globals they use must
  // therefore be set before the loop runs.
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                 bus_acquired_cb, name_acquired_cb, name_lost_cb, nullptr, nullptr);
  g_main_loop_run(g_loop);  // ends only when the name is lost
  return 1;
}
