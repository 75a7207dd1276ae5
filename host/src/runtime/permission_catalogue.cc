/*
 * Turns permission definitions in JSON into groups of permissions and sets, then flattens a
 * reference such as "core:path:default" into allowed and denied operation names and scope entries.
 * Parsing generates permissions from the operation list and from folder templates, adds the
 * explicit ones, and then resolves every set once so that a broken reference fails the load.
 * Resolving walks sets recursively and collects without duplicates. Faults in the definitions come
 * back as error values, and the first one ends the work.
 */
#include "runtime/permission_catalogue.h"

#include <algorithm>
#include <utility>

namespace orvel {
namespace {

using json = nlohmann::json;

// Sets of sets are at most a few levels deep; anything deeper is a cycle.
constexpr int kMaxSetDepth = 16;

// Shorthand for a default set made of every per-operation allow permission, in operation order.
constexpr std::string_view kEveryAllow = "every-allow";

Error FileError(std::string_view file, std::string_view what) {
  return MakeError("permission file " + std::string(file) + ": " + std::string(what));
}

// All or nothing: one item of the wrong type fails the whole list. `what` only names the value in
// the error text. An empty array is valid and gives an empty list.
Result<std::vector<std::string>> StringList(const json& value, std::string_view file,
                                            std::string_view what) {
  if (!value.is_array()) return FileError(file, std::string(what) + " is not a list of strings");
  std::vector<std::string> out;
  for (const json& item : value) {
    if (!item.is_string()) return FileError(file, std::string(what) + " holds a non-string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The search goes on after the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty; the callers pass "{D}" or "{V}".
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Operation names use underscores and permission identifiers use dashes: "read_file" becomes
// "read-file", which gives "allow-read-file".
std::string Dashed(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Changes ASCII letters only, so the result does not depend on the locale; digits, dashes and
// other bytes stay as they are.
std::string Upper(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Keeps the order of first appearance. The search is linear and needs only operator==, which lets
// it serve both strings and JSON values.
template <typename T>
void AppendUnique(std::vector<T>& list, const T& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// A folder whose scope permissions and sets the group generates: its name (the "<D>" of the
// identifiers) and the base-folder variables it stands for.
struct ScopeFolder {
  std::string name;
  // A folder from "words" has exactly one variable; one from "groups" has as many as its list
  // holds, possibly none.
  std::vector<std::string> variables;
};

// Both parts are optional. Folders from "groups" come first, then those from "words", and the
// templates are expanded in that order. A name used in both is not noticed here, but a scope form
// containing "{D}" then yields the same identifier twice and fails.
Result<std::vector<ScopeFolder>> ParseScopeFolders(const json& value, std::string_view file) {
  if (!value.is_object()) return FileError(file, "scopeFolders is not an object");
  std::vector<ScopeFolder> folders;
  if (value.contains("groups")) {
    const json& groups = value["groups"];
    if (!groups.is_object()) return FileError(file, "scopeFolders.groups is not an object");
    for (const auto& [name, vars] : groups.items()) {
      Result<std::vector<std::string>> list = StringList(vars, file, "scopeFolders." + name);
      if (!list.ok()) return list.error();
      folders.push_back({name, std::move(list.value())});
    }
  }
  if (value.contains("words")) {
    Result<std::vector<std::string>> words = StringList(value["words"], file, "scopeFolders.words");
    if (!words.ok()) return words.error();
    // A folder word's variable is the word in capitals after a dollar sign ("$HOME").
    for (const std::string& word : words.value()) folders.push_back({word, {"$" + Upper(word)}});
  }
  return folders;
}

Status ParsePermissionBody(const std::string& id, const json& body, std::string_view file,
                           Permission& out) {
  if (!body.is_object()) return FileError(file, "permission " + id + " is not an object");
  // Starts from a blank permission, so an explicit body replaces a generated one of the same
  // identifier completely: if it gives only "deny", nothing of the generated allow list remains.
  out = Permission{id, {}, {}, std::nullopt, std::nullopt};
  for (const auto& [field, value] : body.items()) {
    Result<std::vector<std::string>> list = StringList(value, file, id + "." + field);
    if (!list.ok()) return list.error();
    if (field == "allow") {
      out.commands_allow = std::move(list.value());
    } else if (field == "deny") {
      out.commands_deny = std::move(list.value());
    } else {
      return FileError(file, "permission " + id + " has an unknown field " + field);
    }
  }
  return Status::Ok();
}

// The order of the steps matters: folders must be known before the scope and set templates are
// expanded, and all permissions must exist before sets are added, because add_set checks names
// against them. Members of sets are not looked up here, since they may belong to a group that is
// not loaded yet. On an error the group is left half filled and the caller drops it.
Status ParseGroup(const EmbeddedPermissionFile& file, PermissionGroup& group) {
  json doc = json::parse(file.text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return FileError(file.name, "not valid JSON");
  if (!doc.is_object()) return FileError(file.name, "not a JSON object");
  static constexpr std::string_view kFields[] = {"key",         "operations",   "default",
                                                 "permissions", "scopeFolders", "scopeForms",
                                                 "setForms",    "sets"};
  // An unknown field is an error, so a misspelt "sets" stops the load instead of silently leaving
  // the sets out.
  for (const auto& [field, value] : doc.items()) {
    if (std::find(std::begin(kFields), std::end(kFields), field) == std::end(kFields)) {
      return FileError(file.name, "unknown field " + field);
    }
  }
  if (!doc.contains("key") || !doc["key"].is_string() || doc["key"].get<std::string>().empty()) {
    return FileError(file.name, "missing group key");
  }
  group.key = doc["key"].get<std::string>();
  if (!doc.contains("operations")) return FileError(file.name, "missing operations");
  Result<std::vector<std::string>> ops = StringList(doc["operations"], file.name, "operations");
  if (!ops.ok()) return ops.error();
  group.operations = std::move(ops.value());

  // One allow and one deny permission per operation.
  for (const std::string& op : group.operations) {
    std::string allow = "allow-" + Dashed(op), deny = "deny-" + Dashed(op);
    // The permission is named with dashes but lists the operation as written, because resolving
    // compares it with group.operations: "allow-read-file" holds "read_file".
    group.permissions[allow] = Permission{allow, {op}, {}, std::nullopt, std::nullopt};
    group.permissions[deny] = Permission{deny, {}, {op}, std::nullopt, std::nullopt};
  }
  // Explicit permissions: bundles, aliases and the exceptions to the per-operation rule.
  if (doc.contains("permissions")) {
    if (!doc["permissions"].is_object()) return FileError(file.name, "permissions not an object");
    for (const auto& [id, body] : doc["permissions"].items()) {
      // operator[] returns the generated permission if there is one and creates an entry
      // otherwise, so overriding is allowed here, unlike for scope permissions and sets.
      Status s = ParsePermissionBody(id, body, file.name, group.permissions[id]);
      if (!s.ok()) return s;
    }
  }

  std::vector<ScopeFolder> folders;
  if (doc.contains("scopeFolders")) {
    Result<std::vector<ScopeFolder>> parsed = ParseScopeFolders(doc["scopeFolders"], file.name);
    if (!parsed.ok()) return parsed.error();
    folders = std::move(parsed.value());
  }
  // Scope permissions: for each folder and form, the form's entries for each of the folder's
  // variables in turn.
  if (doc.contains("scopeForms")) {
    if (!doc["scopeForms"].is_object()) return FileError(file.name, "scopeForms not an object");
    for (const auto& [form, entries] : doc["scopeForms"].items()) {
      Result<std::vector<std::string>> patterns = StringList(entries, file.name, form);
      if (!patterns.ok()) return patterns.error();
      for (const ScopeFolder& folder : folders) {
        std::string id = ReplaceAll(form, "{D}", folder.name);
        std::vector<json> scope;
        for (const std::string& var : folder.variables) {
          for (const std::string& p : patterns.value()) {
            scope.push_back(json{{"path", ReplaceAll(p, "{V}", var)}});
          }
        }
        // Also catches a form without "{D}" once there are two folders, since both would produce
        // the same identifier.
        if (group.permissions.count(id)) return FileError(file.name, "duplicate permission " + id);
        group.permissions[id] = Permission{id, {}, {}, std::move(scope), std::nullopt};
      }
    }
  }

  // Permissions and sets share one namespace. ResolveInto looks among the permissions first, so a
  // set with the same name as a permission could never be reached.
  auto add_set = [&](const std::string& id, std::vector<std::string> members) -> Status {
    if (group.permissions.count(id) || group.sets.count(id)) {
      return FileError(file.name, "duplicate identifier " + id);
    }
    group.sets[id] = PermissionSet{id, "", std::move(members)};
    return Status::Ok();
  };
  if (doc.contains("setForms")) {
    if (!doc["setForms"].is_object()) return FileError(file.name, "setForms not an object");
    for (const auto& [form, members] : doc["setForms"].items()) {
      Result<std::vector<std::string>> list = StringList(members, file.name, form);
      if (!list.ok()) return list.error();
      // Gives one set per folder, with "{D}" replaced in the set's name and in each member alike.
      // Without scopeFolders the forms are still checked for type but produce nothing.
      for (const ScopeFolder& folder : folders) {
        std::vector<std::string> expanded;
        for (const std::string& m : list.value()) {
          expanded.push_back(ReplaceAll(m, "{D}", folder.name));
        }
        Status s = add_set(ReplaceAll(form, "{D}", folder.name), std::move(expanded));
        if (!s.ok()) return s;
      }
    }
  }
  if (doc.contains("sets")) {
    if (!doc["sets"].is_object()) return FileError(file.name, "sets not an object");
    for (const auto& [id, members] : doc["sets"].items()) {
      Result<std::vector<std::string>> list = StringList(members, file.name, "set " + id);
      if (!list.ok()) return list.error();
      Status s = add_set(id, std::move(list.value()));
      if (!s.ok()) return s;
    }
  }

  // The default set is kept apart from group.sets, and resolving tests for the identifier
  // "default" before it looks at permissions or sets. It is required, but its list may be empty.
  group.default_set = PermissionSet{"default", "", {}};
  if (!doc.contains("default")) return FileError(file.name, "missing default set");
  // Only a string equal to the shorthand is expanded. Any other string goes to the list branch and
  // is refused there as not being a list.
  if (doc["default"].is_string() && doc["default"].get<std::string>() == kEveryAllow) {
    for (const std::string& op : group.operations) {
      group.default_set.members.push_back("allow-" + Dashed(op));
    }
  } else {
    Result<std::vector<std::string>> list = StringList(doc["default"], file.name, "default");
    if (!list.ok()) return list.error();
    group.default_set.members = std::move(list.value());
  }
  return Status::Ok();
}

// Splits "<group>:<identifier>" at its last colon ("core:path:default" is group "core:path").
bool SplitReference(std::string_view reference, std::string_view& group, std::string_view& id) {
  size_t colon = reference.rfind(':');
  // Refuses a reference with no colon, an empty group (":x") or an empty identifier ("x:"). The
  // outputs are written only on success.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == reference.size()) {
    return false;
  }
  group = reference.substr(0, colon);
  id = reference.substr(colon + 1);
  return true;
}

}  // namespace

// Works in two passes, because a set may name a member in a group from a later file: all groups
// are stored first and the sets are resolved afterwards. The results of that second pass are
// thrown away; only its errors matter.
Result<PermissionCatalogue> PermissionCatalogue::Parse(
    std::span<const EmbeddedPermissionFile> files) {
  PermissionCatalogue catalogue;
  for (const EmbeddedPermissionFile& file : files) {
    PermissionGroup group;
    Status s = ParseGroup(file, group);
    if (!s.ok()) return MakeError(s.message());
    if (catalogue.groups_.count(group.key)) {
      return FileError(file.name, "group " + group.key + " is defined twice");
    }
    // Copied out because the group, with its key, is moved into the map in the same call.
    std::string key = group.key;
    catalogue.groups_.emplace(std::move(key), std::move(group));
  }
  // Every set must come to something: a member that names nothing, in this group or another,
  // is a fault of the definitions and is reported now rather than when a grant names the set.
  for (const auto& [key, group] : catalogue.groups_) {
    Result<ResolvedPermission> r = catalogue.Resolve(key + ":default");
    if (!r.ok()) return r.error();
    for (const auto& [id, set] : group.sets) {
      Result<ResolvedPermission> rs = catalogue.Resolve(key + ":" + id);
      if (!rs.ok()) return rs.error();
    }
  }
  return catalogue;
}

// Null for an unknown key. The pointer leads into the catalogue, so it must not be used after the
// catalogue is gone.
const PermissionGroup* PermissionCatalogue::FindGroup(std::string_view key) const {
  auto it = groups_.find(key);
  return it == groups_.end() ? nullptr : &it->second;
}

// Gathers into a local result, so a failure halfway through a set returns the error alone and
// never a partial permission.
Result<ResolvedPermission> PermissionCatalogue::Resolve(std::string_view reference) const {
  std::string_view group, id;
  if (!SplitReference(reference, group, id)) {
    return MakeError("permission reference " + std::string(reference) +
                     " is not <group>:<identifier>");
  }
  ResolvedPermission out;
  Status s = ResolveInto(group, id, 0, out);
  if (!s.ok()) return MakeError(s.message());
  return out;
}

// Adds what one identifier stands for to `out`, which is shared by the whole recursion. A
// permission is a leaf and returns at once; a set, or the default set, calls this again for each
// member. Denied names are collected beside the allowed ones, not subtracted from them, so one
// operation can appear in both lists.
Status PermissionCatalogue::ResolveInto(std::string_view group_key, std::string_view identifier,
                                        int depth, ResolvedPermission& out) const {
  std::string name = std::string(group_key) + ":" + std::string(identifier);
  // The first call has depth 0, so levels 0 to 16 pass and 17 fails. A set that lists itself as
  // its first member ends here after 17 rounds instead of exhausting the stack.
  if (depth > kMaxSetDepth) return MakeError("permission set " + name + " contains itself");
  const PermissionGroup* group = FindGroup(group_key);
  if (!group) return MakeError("unknown permission group in " + name);

  const PermissionSet* set = nullptr;
  if (identifier == "default") {
    set = &group->default_set;
  } else if (auto p = group->permissions.find(identifier); p != group->permissions.end()) {
    const Permission& perm = p->second;
    auto is_operation = [&](const std::string& c) {
      return std::find(group->operations.begin(), group->operations.end(), c) !=
             group->operations.end();
    };
    for (const std::string& c : perm.commands_allow) {
      // A command that the group does not list as an operation is skipped without an error, so a
      // permission can resolve to nothing.
      if (is_operation(c)) AppendUnique(out.allowed, OperationName(group->key, c));
    }
    for (const std::string& c : perm.commands_deny) {
      if (is_operation(c)) AppendUnique(out.denied, OperationName(group->key, c));
    }
    // A permission without scope entries holds no list, and value_or turns that into an empty
    // loop.
    for (const json& e : perm.scope_allow.value_or(std::vector<json>{})) {
      AppendUnique(out.scope_allow, e);
    }
    for (const json& e : perm.scope_deny.value_or(std::vector<json>{})) {
      AppendUnique(out.scope_deny, e);
    }
    return Status::Ok();
  } else if (auto s = group->sets.find(identifier); s != group->sets.end()) {
    set = &s->second;
  } else {
    return MakeError("unknown permission " + name);
  }

  for (const std::string& member : set->members) {
    // A member without a colon belongs to the group of the set that lists it. With one, both parts
    // are replaced: "core:path:default" continues in group "core:path" with identifier "default".
    std::string_view g = group->key, i = member;
    if (member.find(':') != std::string::npos && !SplitReference(member, g, i)) {
      return MakeError("permission set " + name + " has a bad member " + member);
    }
    Status st = ResolveInto(g, i, depth + 1, out);
    if (!st.ok()) return st;
  }
  return Status::Ok();
}

// Parses the built-in files anew on each call and hands the catalogue to the caller.
Result<PermissionCatalogue> LoadBuiltinPermissionCatalogue() {
  return PermissionCatalogue::Parse(BuiltinPermissionGroupFiles());
}

// Builds the name in the "<group>.<operation>" form that page calls use: "core:path" and
// "resolve_directory" give "path.resolveDirectory". The "core:" prefix is dropped once, at the
// front only.
std::string OperationName(std::string_view group_key, std::string_view command) {
  constexpr std::string_view kCorePrefix = "core:";
  if (group_key.substr(0, kCorePrefix.size()) == kCorePrefix) {
    group_key.remove_prefix(kCorePrefix.size());
  }
  std::string out(group_key);
  out += '.';
  bool upper = false;
  for (char c : command) {
    // An underscore is dropped and marks the next character for a capital. Several in a row count
    // as one, a trailing one vanishes, and a character that is not a lower-case letter is copied
    // unchanged and uses up the mark: "get_2d" gives "get2d".
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

}  // namespace orvel
