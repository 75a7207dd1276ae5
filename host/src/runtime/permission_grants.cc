/*
 * Turns the program's permission file into maps from operation name to grants, plus a table of
 * numbered scopes. Resolve first checks a block's windows, context and URL patterns, then has the
 * catalogue resolve each entry and spreads the result over the block's URL patterns and the
 * entry's operations. The first failure ends the whole resolution, so a caller gets the full set
 * or an error, not a part. LoadBuiltinPermissionGrants sends the built-in catalogue and file down
 * the same path.
 */
#include "runtime/permission_grants.h"

#include <utility>

namespace orvel {
namespace {

using json = nlohmann::json;

Error BlockError(std::string_view block, std::string_view what) {
  return MakeError("permission grant " + std::string(block) + ": " + std::string(what));
}

// A window-label pattern: letters, digits, "-", "_" and the "*" wildcard.
bool ValidWindowPattern(std::string_view p) {
  if (p.empty()) return false;
  for (char c : p) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '*';
    if (!ok) return false;
  }
  return true;
}

// A URL pattern: "<scheme>://<host>[:<port>]" with no wildcard in the scheme or host, then an
// optional path pattern. A wildcard host would let any site pass for the local service.
bool ValidUrlPattern(std::string_view p) {
  size_t sep = p.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (size_t i = 0; i < sep; ++i) {
    char c = p[i];
    bool ok = (c >= 'a' && c <= 'z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  std::string_view authority = p.substr(sep + 3);
  // Without a "/" find gives npos, and substr then keeps the whole rest.
  authority = authority.substr(0, authority.find('/'));
  if (authority.empty()) return false;
  // "@" would put user information before the real host, and "?" or "#" would end the authority
  // without a "/".
  return authority.find_first_of("*@?# ") == std::string_view::npos;
}

// A missing field gives an empty list, not an error, so callers that need an item test for empty
// themselves. One item of another type fails the whole list.
Result<std::vector<std::string>> Strings(const json& block, const char* field,
                                         std::string_view id) {
  std::vector<std::string> out;
  if (!block.contains(field)) return out;
  const json& list = block[field];
  if (!list.is_array()) return BlockError(id, std::string(field) + " is not a list");
  for (const json& item : list) {
    if (!item.is_string()) return BlockError(id, std::string(field) + " holds a non-string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Same rules as Strings, but for objects; what is inside a scope entry is not examined here.
Result<std::vector<json>> ScopeEntries(const json& entry, const char* field, std::string_view id) {
  std::vector<json> out;
  if (!entry.contains(field)) return out;
  const json& list = entry[field];
  if (!list.is_array()) return BlockError(id, std::string(field) + " scope is not a list");
  for (const json& item : list) {
    if (!item.is_object()) return BlockError(id, "a scope entry is not an object");
    out.push_back(item);
  }
  return out;
}

}  // namespace

size_t PermissionGrants::grant_count() const {
  size_t n = 0;
  // Counts after spreading: one entry with two URL patterns and three allowed operations adds six.
  for (const auto& [op, grants] : allowed_) n += grants.size();
  return n;
}

Result<PermissionGrants> PermissionGrants::Resolve(const PermissionCatalogue& catalogue,
                                                   std::string_view program_file) {
  // With exceptions off, a syntax error comes back as a discarded value, which must be tested
  // before the document is used.
  json doc = json::parse(program_file, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return MakeError("program permission file: not valid JSON");
  // The order matters: indexing by name throws on a value that is not an object, so the first two
  // tests guard the third.
  if (!doc.is_object() || !doc.contains("grants") || !doc["grants"].is_array()) {
    return MakeError("program permission file: no list of grants");
  }
  PermissionGrants out;
  for (const json& block : doc["grants"]) {
    if (!block.is_object()) return MakeError("program permission file: a grant is no object");
    if (!block.contains("identifier") || !block["identifier"].is_string()) {
      return MakeError("program permission file: a grant without identifier");
    }
    std::string id = block["identifier"].get<std::string>();

    Grant base;
    Result<std::vector<std::string>> windows = Strings(block, "windows", id);
    if (!windows.ok()) return windows.error();
    // Reached both for a missing "windows" field and for an empty list.
    if (windows->empty()) return BlockError(id, "no window");
    for (const std::string& w : windows.value()) {
      if (!ValidWindowPattern(w))
        return BlockError(id, "window pattern \"" + w + "\" does not parse");
    }
    base.windows = std::move(windows.value());
    // Web-view labels are optional and, unlike windows, their patterns are not checked.
    Result<std::vector<std::string>> webviews = Strings(block, "webviews", id);
    if (!webviews.ok()) return webviews.error();
    base.webviews = std::move(webviews.value());

    std::string context;
    if (block.contains("context") && block["context"].is_string()) {
      context = block["context"].get<std::string>();
    }
    std::vector<std::string> urls;
    if (context == "local") {
      base.context = PageContext::kLocal;
      if (block.contains("urls")) return BlockError(id, "a local grant has no URL patterns");
      // One entry makes the loop over urls below run once for a local grant; with an empty list
      // the block would add no grants at all.
      urls.push_back("");
    } else if (context == "remote") {
      base.context = PageContext::kRemote;
      Result<std::vector<std::string>> list = Strings(block, "urls", id);
      if (!list.ok()) return list.error();
      if (list->empty()) return BlockError(id, "a remote grant needs URL patterns");
      for (const std::string& u : list.value()) {
        if (!ValidUrlPattern(u)) return BlockError(id, "URL pattern \"" + u + "\" does not parse");
      }
      urls = std::move(list.value());
    } else {
      return BlockError(id, "context is neither local nor remote");
    }

    if (!block.contains("permissions") || !block["permissions"].is_array()) {
      return BlockError(id, "no list of permissions");
    }
    for (const json& entry : block["permissions"]) {
      std::string reference;
      std::vector<json> allow, deny;
      if (entry.is_string()) {
        reference = entry.get<std::string>();
      } else if (entry.is_object() && entry.contains("identifier") &&
                 entry["identifier"].is_string()) {
        reference = entry["identifier"].get<std::string>();
        Result<std::vector<json>> a = ScopeEntries(entry, "allow", id);
        if (!a.ok()) return a.error();
        Result<std::vector<json>> d = ScopeEntries(entry, "deny", id);
        if (!d.ok()) return d.error();
        allow = std::move(a.value());
        deny = std::move(d.value());
      } else {
        return BlockError(id, "a permission entry is neither a name nor an object with one");
      }
      Result<ResolvedPermission> resolved = catalogue.Resolve(reference);
      if (!resolved.ok()) return BlockError(id, resolved.error().message);
      // An entry that only denies passes; only one that neither allows nor denies is refused.
      if (resolved->allowed.empty() && resolved->denied.empty()) {
        return BlockError(id, reference + " grants no operation");
      }

      // A fresh copy for each entry, so a scope number set here does not carry over to the block's
      // next entry.
      Grant grant = base;
      // The catalogue's scope entries are added after the entry's own, and both end up in one
      // scope.
      for (const json& e : resolved->scope_allow) allow.push_back(e);
      for (const json& e : resolved->scope_deny) deny.push_back(e);
      if (!allow.empty() || !deny.empty()) {
        // Scopes are only added, so the size plus one is a new number: 1 for the first, then 2. An
        // entry without scope entries uses up no number.
        int number = static_cast<int>(out.scopes_.size()) + 1;
        out.scopes_[number] = OperationScope{std::move(allow), std::move(deny)};
        grant.scope = number;
      }
      for (const std::string& url : urls) {
        grant.url = url;
        for (const std::string& op : resolved->allowed) out.allowed_[op].push_back(grant);
        // Denials carry no scope number, even when the entry has scope entries.
        Grant denial = grant;
        denial.scope.reset();
        for (const std::string& op : resolved->denied) out.denied_[op].push_back(denial);
      }
    }
  }
  return out;
}

Result<PermissionGrants> LoadBuiltinPermissionGrants() {
  Result<PermissionCatalogue> catalogue = LoadBuiltinPermissionCatalogue();
  if (!catalogue.ok()) return catalogue.error();
  return PermissionGrants::Resolve(catalogue.value(), BuiltinProgramPermissionFile());
}

}  // namespace orvel
