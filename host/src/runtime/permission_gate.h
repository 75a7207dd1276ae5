// The command gate over the built-in permission sets: every page call is decided here, by the
// calling window and the address of its top-level document, both taken from the engine.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "runtime/command_gate.h"
#include "runtime/permission_catalogue.h"
#include "runtime/permission_checker.h"

namespace orvel {

class PermissionGate final : public CommandGate {
 public:
  // `operations`: every operation name of every plug-in group ("process.exit" included,
  // although nothing grants it), in page form.
  PermissionGate(std::shared_ptr<PermissionChecker> checker,
                 std::set<std::string, std::less<>> operations);

  // The gate over the catalogue and grants built into the program. Errors: the built-in
  // permission data does not resolve (a start-up failure).
  static Result<std::shared_ptr<PermissionGate>> CreateBuiltin(BaseDirectories directories);
  // A gate that knows the built-in operations and grants none of them.
  static std::shared_ptr<PermissionGate> GrantingNothing();

  bool knows(std::string_view command) const override;
  GateVerdict check(const PageCaller& caller, std::string_view command) const override;

  // For the run-time additions to the file scope (dialogs, dropped files).
  PermissionChecker& checker() const { return *checker_; }

 private:
  std::shared_ptr<PermissionChecker> checker_;
  std::set<std::string, std::less<>> operations_;
};

// Every operation the catalogue defines, in page form ("fs.readDir").
std::set<std::string, std::less<>> CatalogueOperations(const PermissionCatalogue& catalogue);

}  // namespace orvel
