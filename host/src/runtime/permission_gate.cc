/*
 * Stands between the page's calls and the PermissionChecker. A call goes through check, which
 * hands the caller's details to Decide and, if allowed, moves the scope entries into the verdict
 * together with a shared hold on the checker. The operation later tests its arguments through that
 * scope, which rebuilds a Decision and passes it back to the same checker. The set of operation
 * names serves only knows; check does not consult it.
 */
#include "runtime/permission_gate.h"

namespace orvel {
namespace {

// The checker's view of a call that the gate has allowed with this scope.
Decision AllowedDecision(const CommandScope& scope) {
  // The refusal text stays empty because the checker reads it only when the call is not allowed.
  Decision d;
  d.command = scope.command;
  d.allowed = true;
  d.scope_allow = scope.allowed;
  d.scope_deny = scope.denied;
  return d;
}

}  // namespace

// A scope that did not come from an allowed call has no checker and refuses every path.
Result<std::string> CommandScope::check_path(std::string_view path) const {
  if (!checker) return MakeError("forbidden path: " + std::string(path));
  return checker->CheckPath(AllowedDecision(*this), path);
}

Status CommandScope::check_entry(std::string_view entry) const {
  if (!checker) return MakeError("forbidden path: " + std::string(entry));
  return checker->CheckEntry(AllowedDecision(*this), entry);
}

Status CommandScope::check_sidecar(std::string_view program, bool sidecar) const {
  if (!checker) return MakeError("forbidden program: " + std::string(program));
  return checker->CheckSidecar(AllowedDecision(*this), program, sidecar);
}

// Names are stored in page form, "window.isVisible" for "is_visible" of "core:window", because
// knows compares them with the command exactly as given.
std::set<std::string, std::less<>> CatalogueOperations(const PermissionCatalogue& catalogue) {
  std::set<std::string, std::less<>> out;
  for (const auto& [key, group] : catalogue.groups()) {
    for (const std::string& op : group.operations) out.insert(OperationName(key, op));
  }
  return out;
}

PermissionGate::PermissionGate(std::shared_ptr<PermissionChecker> checker,
                               std::set<std::string, std::less<>> operations)
    : checker_(std::move(checker)), operations_(std::move(operations)) {}

Result<std::shared_ptr<PermissionGate>> PermissionGate::CreateBuiltin(BaseDirectories directories) {
  Result<PermissionCatalogue> catalogue = LoadBuiltinPermissionCatalogue();
  if (!catalogue.ok()) return catalogue.error();
  Result<std::unique_ptr<PermissionChecker>> checker =
      PermissionChecker::CreateBuiltin(std::move(directories));
  if (!checker.ok()) return checker.error();
  // The checker becomes shared here because each allowed verdict keeps it alive for later argument
  // checks, even beyond the gate.
  return std::make_shared<PermissionGate>(std::shared_ptr<PermissionChecker>(std::move(*checker)),
                                          CatalogueOperations(*catalogue));
}

// With empty grants every plug-in operation is refused, while Decide still lets the built-in pages
// use commands without a dot. If the catalogue fails to load, the gate still works but knows no
// operation.
std::shared_ptr<PermissionGate> PermissionGate::GrantingNothing() {
  Result<PermissionCatalogue> catalogue = LoadBuiltinPermissionCatalogue();
  return std::make_shared<PermissionGate>(
      std::make_shared<PermissionChecker>(PermissionGrants{}, BaseDirectories{}),
      catalogue.ok() ? CatalogueOperations(*catalogue) : std::set<std::string, std::less<>>{});
}

// Tells whether the operation exists, not whether the caller may use it. Commands without a group
// are not in the set.
bool PermissionGate::knows(std::string_view command) const {
  return operations_.find(command) != operations_.end();
}

GateVerdict PermissionGate::check(const PageCaller& caller, std::string_view command) const {
  // The ipc door has already refused every request whose Origin is not exactly the origin of
  // the window's committed top-level document (frames of other origins, sandboxed frames,
  // requests without an Origin), so what reaches this point comes from the top frame.
  CallerInfo info;
  info.window = caller.window_label;
  // Either form will do for a built-in page, since the checker accepts the bare origin as well as
  // a full address.
  info.page = caller.url.empty() ? caller.origin : caller.url;
  info.top_frame = caller.top_frame;
  Decision d = checker_->Decide(info, command);
  GateVerdict v;
  v.allowed = d.allowed;
  v.refusal = std::move(d.refusal);
  // A refused verdict keeps its scope without a checker, so using that scope by mistake refuses
  // too.
  if (d.allowed) {
    v.scope.command = std::move(d.command);
    v.scope.allowed = std::move(d.scope_allow);
    v.scope.denied = std::move(d.scope_deny);
    v.scope.checker = checker_;
  }
  return v;
}

}  // namespace orvel
