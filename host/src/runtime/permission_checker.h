// The permission checker: the one place where a page call is allowed or refused before any
// plug-in sees it, and where plug-ins check the paths and programs of an allowed call.
//
// Security: everything in CallerInfo must come from the engine (the window that received the
// call, the address of the document that made it, whether that document is the window's top
// frame), never from what the page sends. A frame inside the page reaches no host operation.
//
// Thread safety: Decide, CheckPath and CheckSidecar may run on any thread; the run-time
// additions to the file scope are guarded by a mutex.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/scope_glob.h"
#include "runtime/permission_grants.h"

namespace orvel {

// Base-folder variables of the scope patterns, without the dollar sign ("HOME") to absolute
// folders. A pattern that uses a variable not in the map matches nothing.
using BaseDirectories = std::map<std::string, std::string, std::less<>>;

// The base folders of the member running the program: HOME from the environment, or from the
// user database when HOME is unset or not absolute.
BaseDirectories BaseDirectoriesFromEnvironment();

// The origin of the host's built-in pages.
inline constexpr std::string_view kLocalOrigin = "app://localhost";

// Who made a page call, as the engine reports it.
struct CallerInfo {
  std::string window;  // label of the window whose web view received the call ("main")
  // Address of the calling document ("app://localhost/index.html") or its origin
  // ("app://localhost", as an Origin header gives it).
  std::string page;
  bool top_frame = false;  // the call came from the window's top-level document
};

// The answer for one call. When allowed, the scope entries of every matching grant are
// collected (grants without a scope add nothing); the plug-in checks its arguments against
// them with CheckPath or CheckSidecar.
struct Decision {
  std::string command;
  bool allowed = false;
  std::string refusal;  // the text the page's promise rejects with, when refused
  std::vector<nlohmann::json> scope_allow;
  std::vector<nlohmann::json> scope_deny;
};

class PermissionChecker {
 public:
  // `directories` are resolved (symbolic links included) once, here.
  PermissionChecker(PermissionGrants grants, BaseDirectories directories,
                    CaseRule path_case = kFileSystemCase);
  PermissionChecker(const PermissionChecker&) = delete;
  PermissionChecker& operator=(const PermissionChecker&) = delete;

  // The checker over the grants built into the program. Errors: the built-in permission data
  // does not resolve (a start-up failure).
  static Result<std::unique_ptr<PermissionChecker>> CreateBuiltin(BaseDirectories directories);

  // Decides a call of `command`. A plug-in operation ("<group>.<operation>") is allowed when a
  // grant of it matches the caller's window and page context and no denial does. A command
  // without a group (the program's own, such as "check_word_installed") needs no grant from the
  // built-in pages and is refused from any other. Every call from a frame, from a window no grant
  // names or from a page that is neither local nor a granted remote address is refused with
  // "Command <command> not allowed by ACL".
  Decision Decide(const CallerInfo& caller, std::string_view command) const;

  // Checks a path argument of an allowed file operation. The path (absolute, or a file URL) is
  // normalised and its symbolic links resolved; it passes when an allowed pattern of the
  // decision or a run-time addition covers it and no denied pattern does. Returns the canonical
  // path, which is the path the operation must use. Refusals begin "forbidden path: " and name
  // the argument.
  Result<std::string> CheckPath(const Decision& decision, std::string_view path) const;

  // Checks an entry that an allowed file operation met inside a folder it was given (the
  // entries a recursive remove would delete). `entry` is the entry's own place, not followed
  // when it is a link: an absolute, normalised path whose folder is free of links, as a walk
  // from a canonical folder builds it. Anything else is refused. Refusals begin
  // "forbidden path: " and name the entry.
  Status CheckEntry(const Decision& decision, std::string_view entry) const;

  // Checks the program of an allowed shell.spawn: it passes when an allowed entry of the
  // decision names exactly `program` as a sidecar (installed with the program) and allows any
  // arguments. Refusal: "forbidden program: <program>".
  Status CheckSidecar(const Decision& decision, std::string_view program, bool sidecar) const;

  // Run-time additions to the file scope, kept in memory for the rest of the run (a restart
  // forgets them). Each takes the absolute path or file URL that the dialog or the drop gave and
  // stores its canonical form; errors are those of CheckPath's normalisation.
  // A file picked in the open dialog.
  Status AddPickedFile(std::string_view path);
  // A folder picked in the open dialog: the folder and its direct entries, not deeper ones.
  Status AddPickedFolder(std::string_view path);
  // The file chosen in the save dialog.
  Status AddSavedFile(std::string_view path);
  // A file or folder dropped on the window; a folder with everything below it.
  Status AddDropped(std::string_view path);

  const PermissionGrants& grants() const { return grants_; }

 private:
  enum class Reach { kItself, kDirectEntries, kEverythingBelow };
  struct Addition {
    std::string path;
    Reach reach;
  };

  Status Add(std::string_view path, std::optional<Reach> reach);
  std::optional<GlobPattern> ExpandPattern(std::string_view pattern) const;
  bool AnyPathEntryMatches(const std::vector<nlohmann::json>& entries, std::string_view path) const;
  bool AddedAtRunTime(std::string_view path) const;
  // Whether a canonical path is allowed by the decision's scope or a run-time addition.
  bool InScope(const Decision& decision, std::string_view canonical) const;

  PermissionGrants grants_;
  BaseDirectories directories_;
  CaseRule path_case_;
  mutable std::mutex additions_mu_;
  std::vector<Addition> additions_;
};

}  // namespace orvel
