// What the update endpoint answers, and how its address is made: the release record's rules
// and the texts the page sees when a record breaks them.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/semver.h"

namespace orvel {

// One installer: where to fetch it and its signature (base64 of the whole signature file).
struct ReleaseDownload {
  std::string url;
  std::string signature;
};

struct ReleaseRecord {
  SemVer version;
  std::string version_text;             // as received
  std::optional<std::string> notes;     // absent when not given
  std::optional<std::string> pub_date;  // RFC 3339, checked
  // Platform key to installer; empty when the record has no `platforms`.
  std::map<std::string, ReleaseDownload> platforms;
  bool has_platforms = false;
  ReleaseDownload top_level;  // used when `platforms` is absent
  nlohmann::json raw;         // the whole record as received
};

// Replaces each placeholder ("current_version" for "{{current_version}}") in `templ`, in its
// plain form and in its percent-encoded form ("%7B%7Bcurrent_version%7D%7D"), either case of
// the hex digits.
std::string fill_endpoint(std::string templ, const std::map<std::string, std::string>& values);

// Parses the endpoint's body. The error is the text the check rejects with.
Result<ReleaseRecord> parse_release_record(std::string_view body);

// The installer for the first of `keys` that `platforms` holds, or the top-level one when the
// record has no `platforms`.
Result<ReleaseDownload> select_download(const ReleaseRecord& record,
                                        const std::vector<std::string>& keys);

// RFC 3339 date-time ("2026-12-16T10:00:00Z", "2026-12-16T10:00:00.5+08:00"). The error says
// what is wrong with it.
Status check_rfc3339(std::string_view text);

}  // namespace orvel
