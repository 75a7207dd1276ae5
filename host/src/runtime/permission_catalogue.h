// The catalogue of named permissions of every plug-in group the host contains.
//
// Each group defines its operations and, from them, one "allow-<op>" and one "deny-<op>"
// permission per operation (snake case written with "-"), its default set and whatever bundles,
// scope permissions and named sets it declares. Generated families (the per-operation pairs, the
// file group's per-folder scopes and sets) are expanded here from the compact definitions in
// host/permissions/groups; explicit entries of a definition replace generated ones of the same
// name. The catalogue is built once and never changed; the program's permission file names its
// entries and PermissionGrants resolves those names into grants.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "runtime/permission_data.h"

namespace orvel {

struct Permission {
  std::string identifier;
  // Command names as the group writes them (snake case, no group). A name that is no operation
  // of the group (a scope permission's name, say) stays in the list and matches nothing.
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  // Scope entries (JSON objects such as {"path": "$HOME/**"}), or none.
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Permission or set identifiers: of the same group, or "<group>:<identifier>" of another.
  std::vector<std::string> members;
};

struct PermissionGroup {
  std::string key;                      // "fs", "core:window"
  std::vector<std::string> operations;  // snake case, in the definition's order
  PermissionSet default_set;            // identifier "default"
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> sets;
};

// What a permission or set comes to once every set in it is expanded.
struct ResolvedPermission {
  // Operation names in page form ("fs.readDir"), first occurrence first, no repeats.
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
  std::vector<nlohmann::json> scope_allow;
  std::vector<nlohmann::json> scope_deny;
};

class PermissionCatalogue {
 public:
  // Parses group definition files. Errors name the file and the faulty entry: bad JSON, a
  // missing field, a duplicate group or identifier, a set member that names nothing.
  static Result<PermissionCatalogue> Parse(std::span<const EmbeddedPermissionFile> files);

  // Every group, ascending by key.
  const std::map<std::string, PermissionGroup, std::less<>>& groups() const { return groups_; }
  const PermissionGroup* FindGroup(std::string_view key) const;

  // Resolves "<group>:<identifier>" ("dialog:allow-ask", "core:path:default"). Errors: an
  // unknown group or identifier, a set that contains itself.
  Result<ResolvedPermission> Resolve(std::string_view reference) const;

 private:
  Status ResolveInto(std::string_view group_key, std::string_view identifier, int depth,
                     ResolvedPermission& out) const;

  std::map<std::string, PermissionGroup, std::less<>> groups_;
};

// The catalogue built into the program.
Result<PermissionCatalogue> LoadBuiltinPermissionCatalogue();

// The page's name of a group's command: "core:window" + "is_visible" gives "window.isVisible",
// "fs" + "read_dir" gives "fs.readDir".
std::string OperationName(std::string_view group_key, std::string_view command);

}  // namespace orvel
