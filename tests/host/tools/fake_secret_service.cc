// A secret service for the end-to-end tests, on the session bus it is started on (a private
// bus of the test): it keeps secrets in memory in one collection, "default", which does not
// exist at first. Creating it raises a prompt, as a desktop does the first time a program
// stores a secret ("choose a password for the new keyring"); the prompt is held until the
// test answers it by writing a line "answer" (or "dismiss") on standard input.
//
// Standard output: "ready" once the name is its own, "prompt" when a prompt is shown,
// "stored <label>" when a secret is stored. It runs until it is ended.

#include <gio/gio.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// GDBus checks incoming arguments against these types before method_call_cb runs, so its
// g_variant_get formats have to follow any change here. SearchItems is declared twice with
// different outputs: two lists on the service, one on the collection.
constexpr char kIntrospection[] = R"xml(
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="v" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="CreateCollection">
      <arg type="a{sv}" direction="in"/><arg type="s" direction="in"/>
      <arg type="o" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg type="a{ss}" direction="in"/>
      <arg type="ao" direction="out"/><arg type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg type="ao" direction="in"/>
      <arg type="ao" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg type="ao" direction="in"/><arg type="o" direction="in"/>
      <arg type="a{o(oayays)}" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg type="s" direction="in"/><arg type="o" direction="out"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Session">
    <method name="Close"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="CreateItem">
      <arg type="a{sv}" direction="in"/><arg type="(oayays)" direction="in"/>
      <arg type="b" direction="in"/>
      <arg type="o" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg type="a{ss}" direction="in"/><arg type="ao" direction="out"/>
    </method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <method name="GetSecret">
      <arg type="o" direction="in"/><arg type="(oayays)" direction="out"/>
    </method>
    <property name="Attributes" type="a{ss}" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
</node>
)xml";

constexpr char kRoot[] = "/org/freedesktop/secrets";
// One session object serves all clients; it is registered at the start and named in every secret
// handed out.
constexpr char kSession[] = "/org/freedesktop/secrets/session/s1";
constexpr char kPrompt[] = "/org/freedesktop/secrets/prompt/p1";
// Also the parent of the item paths, which CreateItem forms by adding "/i1", "/i2" and so on.
constexpr char kCollection[] = "/org/freedesktop/secrets/collection/default";
// Clients reach the default collection through its alias path too.
constexpr char kDefaultAlias[] = "/org/freedesktop/secrets/aliases/default";

// The path identifies an item in calls and property reads, while the attributes decide searches
// and replacement. The secret is raw bytes with a length, so it may contain NUL.
struct Item {
  std::string path;
  std::string label;
  std::map<std::string, std::string> attributes;
  std::string secret;
  std::string content_type;
};

GDBusNodeInfo* g_info = nullptr;
GMainLoop* g_loop = nullptr;
// Set in bus_acquired_cb before the first register_path, which needs it. stdin_cb uses it only
// while a prompt is held, and that takes an earlier call over this connection.
GDBusConnection* g_connection = nullptr;
// Turns true when a prompt is answered and stays so for the rest of the run.
bool g_collection = false;
// True from a Prompt call until the next line on standard input. Lines that come at other times
// are dropped.
bool g_prompting = false;
std::vector<Item> g_items;

// The name must be one declared in kIntrospection; the lookup gives null for others.
GDBusInterfaceInfo* interface(const char* name) {
  return g_dbus_node_info_lookup_interface(g_info, name);
}

// Flushed for each line because the test waits for these lines, and a pipe would otherwise hold
// them back in the buffer.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Copies the borrowed strings, so the result outlives dict. For a repeated key the last value
// wins. The map is sorted, so two sets of attributes compare equal whatever order the client sent
// them in.
std::map<std::string, std::string> string_map(GVariant* dict) {
  std::map<std::string, std::string> out;
  GVariantIter iter;
  const char *key, *value;
  g_variant_iter_init(&iter, dict);
  while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) out[key] = value;
  return out;
}

// A subset test: an item with a=1 and b=2 matches a wanted a=1, but not a=1 with c=3. An empty
// wanted matches every item, which the Items property relies on.
bool matches(const Item& item, const std::map<std::string, std::string>& wanted) {
  for (const auto& [key, value] : wanted) {
    auto found = item.attributes.find(key);
    if (found == item.attributes.end() || found->second != value) return false;
  }
  return true;
}

// Returns a floating reference, which the g_variant_new or GDBus call that receives it takes over.
// The fixed type makes an empty list a valid "ao".
GVariant* paths(const std::vector<std::string>& list) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
  for (const auto& p : list) g_variant_builder_add(&b, "o", p.c_str());
  return g_variant_builder_end(&b);
}

// Builds the API's secret structure: session, parameters, value, content type. The parameters are
// empty because a plain session has no cipher that would need them. Like paths, it returns a
// floating reference.
GVariant* secret_of(const Item& item) {
  GVariant* value =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, item.secret.data(), item.secret.size(), 1);
  GVariant* params = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
  return g_variant_new("(o@ay@ays)", kSession, params, value, item.content_type.c_str());
}

std::vector<std::string> found_paths(const std::map<std::string, std::string>& wanted) {
  std::vector<std::string> out;
  for (const auto& item : g_items)
    if (matches(item, wanted)) out.push_back(item.path);
  return out;
}

// Declared ahead because the two functions need each other: method_call_cb registers new objects,
// and register_path hands method_call_cb to GDBus.
void register_path(const char* path, const char* iface);

// Serves the methods of all registered objects, told apart by method name. The path is looked at
// only where one name exists on two interfaces (SearchItems) or where it picks the item
// (GetSecret). Each branch replies once, as a reply uses up the invocation.
void method_call_cb(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                    gpointer) {
  std::string m = method;
  if (m == "OpenSession") {
    const char* algorithm;
    g_variant_get(parameters, "(&sv)", &algorithm, nullptr);
    // Clients may first offer an encrypted session. NotSupported is the answer that lets them try
    // again with "plain", where secrets cross the bus as they are.
    if (g_strcmp0(algorithm, "plain") != 0) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.NotSupported", "only plain sessions");
      return;
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(vo)", g_variant_new_string(""), kSession));
  } else if (m == "ReadAlias") {
    // In this API the path "/" means "no object", here that the collection has not been created
    // yet. The alias name in the call plays no part.
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(o)", g_collection ? kCollection : "/"));
  } else if (m == "CreateCollection") {
    if (g_collection) {
      // Nothing to ask the user, so the prompt path is "/" and the client can go on at once.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", kCollection, "/"));
      return;
    }
    // Registered before the reply, because the client calls Prompt on this path as soon as it has
    // it. The "/" in the reply tells it that the collection does not exist yet.
    register_path(kPrompt, "org.freedesktop.Secret.Prompt");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", "/", kPrompt));
  } else if (m == "Prompt") {
    // The answer is read by the same main loop, so stdin_cb cannot run before this call has been
    // replied to, however fast the test reacts to the line.
    g_prompting = true;
    say("prompt");
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (m == "Dismiss") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (m == "SearchItems" && g_strcmp0(path, kRoot) == 0) {
    GVariant* wanted;
    g_variant_get(parameters, "(@a{ss})", &wanted);
    auto found = found_paths(string_map(wanted));
    g_variant_unref(wanted);
    // The two lists are the unlocked and the locked matches; no item here is ever locked, so the
    // second is empty.
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@ao@ao)", paths(found), paths({})));
  } else if (m == "SearchItems") {
    GVariant* wanted;
    g_variant_get(parameters, "(@a{ss})", &wanted);
    // The collection's version searches the same g_items, since there is just one collection, but
    // returns a single list.
    auto found = found_paths(string_map(wanted));
    g_variant_unref(wanted);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ao)", paths(found)));
  } else if (m == "Unlock") {
    GVariant* objects;
    g_variant_get(parameters, "(@ao)", &objects);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ao)", objects));
  } else if (m == "GetSecrets") {
    GVariant* wanted;
    g_variant_get(parameters, "(@ao&o)", &wanted, nullptr);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{o(oayays)}"));
    GVariantIter iter;
    const char* p;
    g_variant_iter_init(&iter, wanted);
    // Paths that name no item are left out, so the reply can hold fewer entries than were asked
    // for. The borrowed p is valid until wanted is released.
    while (g_variant_iter_next(&iter, "&o", &p))
      for (const auto& item : g_items)
        if (item.path == p) g_variant_builder_add(&b, "{o@(oayays)}", p, secret_of(item));
    g_variant_unref(wanted);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&b)));
  } else if (m == "GetSecret") {
    for (const auto& item : g_items) {
      if (item.path == path) {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(@(oayays))", secret_of(item)));
        return;
      }
    }
    // Reached for an item that CreateItem has replaced: it has left g_items, but its path is still
    // registered.
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.Secret.Error.NoSuchObject", "no such item");
  } else if (m == "CreateItem") {
    GVariant *props, *secret;
    gboolean replace;
    // The two "@" values are new references. The label and content type below are borrowed from
    // them, so they are released only after the item holds its copies.
    g_variant_get(parameters, "(@a{sv}@(oayays)b)", &props, &secret, &replace);
    Item item;
    // Null when the attributes are missing or of another type; the item is then stored with none.
    GVariant* attrs = g_variant_lookup_value(props, "org.freedesktop.Secret.Item.Attributes",
                                             G_VARIANT_TYPE("a{ss}"));
    if (attrs != nullptr) {
      item.attributes = string_map(attrs);
      g_variant_unref(attrs);
    }
    const char* label = "";
    g_variant_lookup(props, "org.freedesktop.Secret.Item.Label", "&s", &label);
    item.label = label;
    GVariant* value;
    const char* content_type;
    // The null arguments skip the session and the parameters, which a plain session does not use.
    g_variant_get(secret, "(&o@ay@ay&s)", nullptr, nullptr, &value, &content_type);
    gsize size = 0;
    const void* bytes = g_variant_get_fixed_array(value, &size, 1);
    // The explicit length keeps NUL bytes inside the secret.
    item.secret.assign(static_cast<const char*>(bytes), size);
    item.content_type = content_type;
    g_variant_unref(value);
    // With replace false the loop does not run at all. Otherwise it removes items whose attributes
    // are exactly equal, not merely matching: a new item with a=1 leaves one with a=1 and b=2 in
    // place. It has to run before the push_back below, or the new item would remove itself.
    for (auto it = g_items.begin(); replace && it != g_items.end();) {
      it = it->attributes == item.attributes ? g_items.erase(it) : it + 1;
    }
    // Numbers are not reused, because the path of a replaced item stays registered and must not
    // come to mean another item.
    static int next = 1;
    item.path = std::string(kCollection) + "/i" + std::to_string(next++);
    register_path(item.path.c_str(), "org.freedesktop.Secret.Item");
    g_items.push_back(item);
    // Printed once the item is in g_items, so a test that has read the line can count on a search
    // finding it.
    say("stored " + item.label);
    g_variant_unref(props);
    g_variant_unref(secret);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(oo)", item.path.c_str(), "/"));
  } else if (m == "Close") {
    // The session is shared by all clients, so closing it changes nothing for the others.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

// Serves the properties of the service, the collection and the items, told apart by property name
// first and by path where the answer depends on the object.
GVariant* get_property_cb(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                          const gchar* property, GError**, gpointer) {
  std::string p = property;
  if (p == "Collections")
    return paths(g_collection ? std::vector<std::string>{kCollection} : std::vector<std::string>{});
  // An empty filter matches every item.
  if (p == "Items") return paths(found_paths({}));
  if (p == "Locked") return g_variant_new_boolean(FALSE);
  if (p == "Created" || p == "Modified") return g_variant_new_uint64(0);
  // Items and the collection share this property name. The path of a stored item gives its own
  // label; the two collection paths match no item and get the fixed one.
  if (p == "Label") {
    for (const auto& item : g_items)
      if (item.path == path) return g_variant_new_string(item.label.c_str());
    return g_variant_new_string("Default keyring");
  }
  if (p == "Attributes") {
    GVariantBuilder b;
    // The type is given up front so that an item without attributes still yields a valid, empty
    // dictionary.
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    for (const auto& item : g_items)
      if (item.path == path)
        for (const auto& [k, v] : item.attributes)
          g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
    return g_variant_builder_end(&b);
  }
  return nullptr;
}

// Exports one interface at a path, with the same two callbacks for every object. They run from the
// main loop that main starts, so the globals need no lock. When a path already has the interface,
// registration fails and the first one goes on serving, as when CreateCollection is called twice
// before an answer.
void register_path(const char* path, const char* iface) {
  static const GDBusInterfaceVTable vtable = {method_call_cb, get_property_cb, nullptr, {}};
  g_dbus_connection_register_object(g_connection, path, interface(iface), &vtable, nullptr, nullptr,
                                    nullptr);
}

// The test's answer to the held prompt: the collection comes to be (or not) and the prompt
// completes.
gboolean stdin_cb(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  // End of input or an error removes this watch but does not end the service; a prompt raised
  // later then stays open.
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    return G_SOURCE_REMOVE;
  }
  // g_strstrip trims the line ending in place and returns the same buffer, so the copy is made
  // before the buffer is freed.
  std::string answer = g_strstrip(line);
  g_free(line);
  if (!g_prompting) return G_SOURCE_CONTINUE;
  g_prompting = false;
  // Any line other than "answer" dismisses the prompt, an empty one included.
  bool dismissed = answer != "answer";
  // Registered before the signal goes out, since the client may use the collection as soon as it
  // hears of it. The check on g_collection keeps a later prompt from registering both paths again.
  if (!dismissed && !g_collection) {
    g_collection = true;
    register_path(kCollection, "org.freedesktop.Secret.Collection");
    register_path(kDefaultAlias, "org.freedesktop.Secret.Collection");
  }
  // Sent to all listeners, as no destination is given. The result is the collection's path, or "/"
  // after a dismissal.
  g_dbus_connection_emit_signal(
      g_connection, nullptr, kPrompt, "org.freedesktop.Secret.Prompt", "Completed",
      g_variant_new("(bv)", dismissed, g_variant_new_object_path(dismissed ? "/" : kCollection)),
      nullptr);
  return G_SOURCE_CONTINUE;
}

// Runs before the name is requested, so the service and its session are in place when clients
// arrive. The connection is stored first because register_path reads it. The prompt, the
// collection and the items are registered later, when they come to be.
void bus_acquired_cb(GDBusConnection* connection, const gchar*, gpointer) {
  g_connection = connection;
  register_path(kRoot, "org.freedesktop.Secret.Service");
  register_path(kSession, "org.freedesktop.Secret.Session");
}

void name_acquired_cb(GDBusConnection*, const gchar*, gpointer) { say("ready"); }

// Called when another program holds the name or the bus cannot be reached; main then returns 1.
void name_lost_cb(GDBusConnection*, const gchar* name, gpointer) {
  std::fprintf(stderr, "fake secret service: cannot own %s\n", name);
  g_main_loop_quit(g_loop);
}

}  // namespace

int main() {
  g_info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* input = g_io_channel_unix_new(0);
  // G_IO_HUP is watched as well, so that a closed standard input reaches stdin_cb, which then
  // removes the watch.
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), stdin_cb, nullptr);
  // The request is completed from the loop below. g_info and g_loop have to be set by then, since
  // registering objects and losing the name depend on them.
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE,
                 bus_acquired_cb, name_acquired_cb, name_lost_cb, nullptr, nullptr);
  g_main_loop_run(g_loop);  // ends only when the name is lost
  return 1;
}
