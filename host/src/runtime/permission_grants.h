// The permission set built into the program: which host operations window `main` may call,
// from which pages, within which scopes.
//
// The program's permission file (host/permissions/main-window.json) lists grant blocks. Each
// names window-label patterns, a page context (`local`: the built-in files under
// app://localhost; `remote`: pages whose address matches one of its URL patterns) and catalogue
// entries, each optionally with scope entries of its own. Resolving gives one grant per
// (block, URL pattern, entry, operation); an entry that carries scope entries gets an operation
// scope of its own, numbered from 1 in file order, shared by every operation the entry grants.
// Identical grants from different entries are kept: they change nothing that is allowed.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "runtime/permission_catalogue.h"

namespace orvel {

enum class PageContext { kLocal, kRemote };

struct Grant {
  std::vector<std::string> windows;   // window-label patterns
  std::vector<std::string> webviews;  // web-view label patterns; grants are made by window
  PageContext context = PageContext::kLocal;
  std::string url;           // the URL pattern of a remote grant
  std::optional<int> scope;  // the number of an operation scope, or none
};

struct OperationScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

using GrantMap = std::map<std::string, std::vector<Grant>, std::less<>>;

class PermissionGrants {
 public:
  // Resolves the program's permission file against the catalogue. Errors name the grant block
  // and entry: bad JSON, a missing field, an unknown catalogue entry, an entry that grants no
  // operation, a window or URL pattern that does not parse.
  static Result<PermissionGrants> Resolve(const PermissionCatalogue& catalogue,
                                          std::string_view program_file);

  // Operation name ("fs.readDir") to its grants, ascending by name.
  const GrantMap& allowed() const { return allowed_; }
  const GrantMap& denied() const { return denied_; }
  // Scope number (1, 2, ...) to its entries.
  const std::map<int, OperationScope>& scopes() const { return scopes_; }
  // The number of allowed grants, over all operations.
  size_t grant_count() const;

 private:
  GrantMap allowed_;
  GrantMap denied_;
  std::map<int, OperationScope> scopes_;
};

// The grants built into the program: the built-in catalogue and permission file, resolved.
Result<PermissionGrants> LoadBuiltinPermissionGrants();

}  // namespace orvel
