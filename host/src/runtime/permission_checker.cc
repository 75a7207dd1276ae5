/*
 * Answers two questions in turn: may this page make this call, and may the allowed call touch this
 * path or program. Decide comes first and gathers the scope entries of the matching grants into a
 * Decision; CheckPath, CheckEntry and CheckSidecar then test arguments against that Decision and
 * return its refusal text if it was not allowed. Path tests meet in InScope, which combines denied
 * patterns, allowed patterns and the run-time additions. Grants and base folders are fixed at
 * construction, so the mutex covers only the additions.
 */
#include "runtime/permission_checker.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/scope_path.h"

namespace orvel {
namespace {

using json = nlohmann::json;

std::string NotAllowed(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

bool IsLocalPage(std::string_view page) {
  if (page == kLocalOrigin) return true;
  return page.size() > kLocalOrigin.size() && page.substr(0, kLocalOrigin.size()) == kLocalOrigin &&
         page[kLocalOrigin.size()] == '/';
}

// A grant with no window pattern matches nothing. The local flag is tested before the address
// pattern, so a remote grant never covers a built-in page, however wide its pattern is.
bool GrantMatches(const Grant& grant, const CallerInfo& caller, bool local) {
  bool window = false;
  for (const std::string& pattern : grant.windows) {
    if (GlobMatch(pattern, caller.window, CaseRule::kRespect)) window = true;
  }
  if (!window) return false;
  if (grant.context == PageContext::kLocal) return local;
  return !local && GlobMatch(grant.url, caller.page, CaseRule::kRespect);
}

// "/a/b" gives "/a", and both "/a" and "/" give "/". The result is a view into the argument or a
// literal, so it must not outlive the argument.
std::string_view ParentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// When neither source gives an absolute folder the map stays empty, which is no error: patterns
// starting with "$HOME" then match nothing.
BaseDirectories BaseDirectoriesFromEnvironment() {
  BaseDirectories dirs;
  const char* home = std::getenv("HOME");
  if (home && IsAbsolutePath(home)) {
    dirs["HOME"] = home;
    return dirs;
  }
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A zero return with a null result means the user has no entry, so both are tested. The folder
  // text lies inside the buffer and is copied into the map before the buffer goes away.
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
      IsAbsolutePath(found->pw_dir)) {
    dirs["HOME"] = found->pw_dir;
  }
  return dirs;
}

PermissionChecker::PermissionChecker(PermissionGrants grants, BaseDirectories directories,
                                     CaseRule path_case)
    : grants_(std::move(grants)), path_case_(path_case) {
  // A home folder reached through a link must be compared in the same resolved form as the
  // paths the page passes. A variable whose folder is not absolute is dropped: patterns that use
  // it match nothing.
  for (auto& [name, dir] : directories) {
    Result<std::string> canonical = CanonicalArgumentPath(dir);
    if (canonical.ok()) directories_[name] = std::move(canonical.value());
  }
}

Result<std::unique_ptr<PermissionChecker>> PermissionChecker::CreateBuiltin(
    BaseDirectories directories) {
  Result<PermissionGrants> grants = LoadBuiltinPermissionGrants();
  if (!grants.ok()) return grants.error();
  return std::make_unique<PermissionChecker>(std::move(grants.value()), std::move(directories));
}

// The refusal text is filled in at the start, so each early return is a refusal without further
// work, and it is cleared only once the call is allowed.
Decision PermissionChecker::Decide(const CallerInfo& caller, std::string_view command) const {
  Decision d;
  d.command = std::string(command);
  d.refusal = NotAllowed(command);
  if (!caller.top_frame) return d;
  bool local = IsLocalPage(caller.page);

  if (command.find('.') == std::string_view::npos) {
    // The program's own commands: the built-in pages need no grant, nobody else has one.
    d.allowed = local && !command.empty();
    if (d.allowed) d.refusal.clear();
    return d;
  }

  // Denials are looked up before grants, and one that matches this caller ends the decision. A
  // denial for another window or page has no effect here.
  if (auto denied = grants_.denied().find(command); denied != grants_.denied().end()) {
    for (const Grant& g : denied->second) {
      if (GrantMatches(g, caller, local)) return d;
    }
  }
  auto allowed = grants_.allowed().find(command);
  if (allowed == grants_.allowed().end()) return d;
  // Several matching grants may share a scope, so each number is kept once: grants with scopes 3,
  // none and 3 add the entries of scope 3 a single time. If no matching grant has a scope, the
  // call is allowed with empty lists, and a path then passes only through a run-time addition.
  std::vector<int> scopes;
  for (const Grant& g : allowed->second) {
    if (!GrantMatches(g, caller, local)) continue;
    d.allowed = true;
    if (g.scope && std::find(scopes.begin(), scopes.end(), *g.scope) == scopes.end()) {
      scopes.push_back(*g.scope);
    }
  }
  if (!d.allowed) return d;
  d.refusal.clear();
  for (int number : scopes) {
    const OperationScope& scope = grants_.scopes().at(number);
    d.scope_allow.insert(d.scope_allow.end(), scope.allow.begin(), scope.allow.end());
    d.scope_deny.insert(d.scope_deny.end(), scope.deny.begin(), scope.deny.end());
  }
  return d;
}

// Gives no pattern for empty text, a relative path or an unknown variable, and callers treat that
// as no match.
std::optional<GlobPattern> PermissionChecker::ExpandPattern(std::string_view pattern) const {
  if (pattern.empty()) return std::nullopt;
  if (pattern.front() != '$') {
    if (!IsAbsolutePath(pattern)) return std::nullopt;
    return ParseGlob(pattern);
  }
  // A base-folder variable may only stand at the start, as a whole part. Its folder is put in
  // literally, so that a "*" in a folder name stays a "*".
  size_t end = pattern.find('/');
  std::string_view name = pattern.substr(1, end == std::string_view::npos ? end : end - 1);
  auto dir = directories_.find(name);
  if (dir == directories_.end()) return std::nullopt;
  GlobPattern out;
  for (std::string_view part : SplitAtSlashes(dir->second)) {
    if (!part.empty()) out.push_back({std::string(part), true});
  }
  // The loop drops empty parts, so the one that stands before the leading slash is put back:
  // "/home/ann" becomes "", "home", "ann".
  out.insert(out.begin(), GlobPart{"", true});
  if (end != std::string_view::npos) {
    GlobPattern rest = ParseGlob(pattern.substr(end + 1));
    out.insert(out.end(), rest.begin(), rest.end());
  }
  return out;
}

// An entry without a text "path", such as one that names a program, is skipped and does not end
// the search.
bool PermissionChecker::AnyPathEntryMatches(const std::vector<json>& entries,
                                            std::string_view path) const {
  for (const json& entry : entries) {
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) continue;
    std::optional<GlobPattern> pattern = ExpandPattern(entry["path"].get<std::string>());
    if (pattern && GlobMatch(*pattern, path, path_case_)) return true;
  }
  return false;
}

// Expects a canonical path, because the stored additions are canonical too and are compared as
// text.
bool PermissionChecker::AddedAtRunTime(std::string_view path) const {
  std::lock_guard<std::mutex> lock(additions_mu_);
  for (const Addition& a : additions_) {
    if (SameText(a.path, path, path_case_)) return true;
    switch (a.reach) {
      case Reach::kItself:
        break;
      case Reach::kDirectEntries:
        if (path != "/" && SameText(ParentOf(path), a.path, path_case_)) return true;
        break;
      case Reach::kEverythingBelow: {
        // The closing slash keeps "/home/ann/in" from covering "/home/ann/inbox". The root already
        // ends in one, and a second would match nothing.
        std::string prefix = a.path == "/" ? "/" : a.path + "/";
        if (path.size() > prefix.size() &&
            SameText(path.substr(0, prefix.size()), prefix, path_case_)) {
          return true;
        }
        break;
      }
    }
  }
  return false;
}

Result<std::string> PermissionChecker::CheckPath(const Decision& decision,
                                                 std::string_view path) const {
  if (!decision.allowed) return MakeError(decision.refusal);
  Result<std::string> canonical = CanonicalArgumentPath(path);
  if (!canonical.ok()) return MakeError("forbidden path: " + canonical.error().message);
  const std::string& resolved = canonical.value();
  if (InScope(decision, resolved)) return canonical;
  // The message shows the path as given and, when it differs, the place it resolved to, so a
  // refusal caused by a link can be understood.
  std::string text = "forbidden path: " + std::string(path);
  if (resolved != path) text += " (resolves to " + resolved + ")";
  return MakeError(text);
}

// Works on the text alone and follows no link. "/a/../b" is refused even when "/b" is in scope,
// since its normalised form differs from what was passed.
Status PermissionChecker::CheckEntry(const Decision& decision, std::string_view entry) const {
  if (!decision.allowed) return MakeError(decision.refusal);
  // Only a path that is already in its final form may skip the normalisation: anything
  // else could name another place than the one that is matched.
  if (!IsAbsolutePath(entry) || NormalizePathLexically(entry) != entry ||
      !InScope(decision, entry)) {
    return MakeError("forbidden path: " + std::string(entry));
  }
  return Status::Ok();
}

bool PermissionChecker::InScope(const Decision& decision, std::string_view canonical) const {
  // A denied entry wins over every allowed one and over the run-time additions.
  if (AnyPathEntryMatches(decision.scope_deny, canonical)) return false;
  return AnyPathEntryMatches(decision.scope_allow, canonical) || AddedAtRunTime(canonical);
}

Status PermissionChecker::CheckSidecar(const Decision& decision, std::string_view program,
                                       bool sidecar) const {
  if (!decision.allowed) return MakeError(decision.refusal);
  // The name must be equal character for character; no glob or case rule applies to programs.
  auto names = [&](const json& e) {
    return e.is_object() && e.contains("name") && e["name"].is_string() &&
           e["name"].get<std::string>() == program;
  };
  for (const json& e : decision.scope_deny) {
    if (names(e)) return MakeError("forbidden program: " + std::string(program));
  }
  for (const json& e : decision.scope_allow) {
    if (!names(e)) continue;
    // Each key is looked for before it is read, since reading a missing key of a const JSON object
    // is undefined. Only the boolean true counts, so an "args" list does not permit the call,
    // though a later entry of the same name still may.
    bool entry_sidecar = e.contains("sidecar") && e["sidecar"] == true;
    bool any_args = e.contains("args") && e["args"] == true;
    if (sidecar && entry_sidecar && any_args) return Status::Ok();
  }
  return MakeError("forbidden program: " + std::string(program));
}

// Without a given reach the disk decides: a folder covers everything below it, and anything else,
// including a path that stat cannot read, covers only itself. This happens before the lock is
// taken, so a slow disk does not hold up path checks.
Status PermissionChecker::Add(std::string_view path, std::optional<Reach> reach) {
  Result<std::string> canonical = CanonicalArgumentPath(path);
  if (!canonical.ok())
    return MakeError("cannot add to the file scope: " + canonical.error().message);
  if (!reach) {
    struct stat st;
    bool folder = stat(canonical->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    reach = folder ? Reach::kEverythingBelow : Reach::kItself;
  }
  std::lock_guard<std::mutex> lock(additions_mu_);
  additions_.push_back({std::move(canonical.value()), *reach});
  return Status::Ok();
}

Status PermissionChecker::AddPickedFile(std::string_view path) { return Add(path, Reach::kItself); }

Status PermissionChecker::AddPickedFolder(std::string_view path) {
  return Add(path, Reach::kDirectEntries);
}

Status PermissionChecker::AddSavedFile(std::string_view path) { return Add(path, Reach::kItself); }

Status PermissionChecker::AddDropped(std::string_view path) { return Add(path, std::nullopt); }

}  // namespace orvel
