/*
 * Builds the update endpoint's address and turns its JSON answer into a checked ReleaseRecord.
 * parse_release_record stops at the first broken rule and returns the text for it, using
 * check_rfc3339 for the date. Gaps in a single platform's entry are let through there and reported
 * by select_download only if that platform is chosen. The functions share no state.
 */
#include "plugins/updater/release_record.h"

#include <cctype>

namespace orvel {
namespace {

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a value that contains its own placeholder
  // cannot loop forever. The searched text must not be empty.
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
}

std::string not_set(const char* field) {
  return std::string("the `") + field + "` field was not set on the updater response";
}

// Checks the range before reading, so callers may pass a position past the end. The cast is needed
// because isdigit is undefined for negative char values.
bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Call only after digits() has accepted the same range; at most four digits are read here, so the
// int cannot overflow.
int number(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// 2024 and 2000 are leap years, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::string fill_endpoint(std::string templ, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    replace_all(templ, "{{" + name + "}}", value);
    // The two loops cover all four pairings of upper and lower case hex, including an opening in
    // one case with a closing in the other. Placeholders with no entry in the map stay in the
    // address as they are.
    for (const char* open : {"%7B%7B", "%7b%7b"}) {
      for (const char* close : {"%7D%7D", "%7d%7d"}) {
        replace_all(templ, open + name + close, value);
      }
    }
  }
  return templ;
}

Status check_rfc3339(std::string_view s) {
  // date-time = YYYY-MM-DD "T" hh:mm:ss [.frac] ("Z" / ±hh:mm)
  if (s.size() < 19) return MakeError("premature end of input");
  // The length check above guarantees positions 0 to 18, so the fixed indexes here and in the time
  // check are in range.
  if (!digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2)) {
    return MakeError("invalid date");
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return MakeError("invalid date-time separator");
  if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) {
    return MakeError("invalid time");
  }
  int year = number(s, 0, 4), month = number(s, 5, 2), day = number(s, 8, 2);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return MakeError("month out of range");
  // The month must be checked before it indexes the table. February 2024 gives 28 + 1 = 29,
  // February 2023 gives 28.
  int last = kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  if (day < 1 || day > last) return MakeError("day out of range");
  // 60 is a leap second.
  if (number(s, 11, 2) > 23 || number(s, 14, 2) > 59 || number(s, 17, 2) > 60) {
    return MakeError("time out of range");
  }
  // The fixed part ends at position 19; from here on the fraction and offset vary in length, so
  // each read checks the end first.
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    std::size_t start = ++at;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
    if (at == start) return MakeError("invalid fraction of a second");
  }
  if (at >= s.size()) return MakeError("missing time zone offset");
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    // For an offset "+08:00" at position 19, the hours are at 20 and 21, the colon at 22 and the
    // minutes at 23 and 24. Adding 6 then lands on 25, the end of the text.
    if (!digits(s, at + 1, 2) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2)) {
      return MakeError("invalid time zone offset");
    }
    if (number(s, at + 1, 2) > 23 || number(s, at + 4, 2) > 59) {
      return MakeError("time zone offset out of range");
    }
    at += 6;
  } else {
    return MakeError("invalid time zone offset");
  }
  if (at != s.size()) return MakeError("trailing input");
  return {};
}

Result<ReleaseRecord> parse_release_record(std::string_view body) {
  // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
  // before anything else is asked of it.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return MakeError("the updater response is not valid JSON");
  if (!j.is_object()) return MakeError("the updater response is not a JSON object");

  ReleaseRecord r;
  auto version = j.find("version");
  if (version == j.end() || version->is_null()) return MakeError(not_set("version"));
  if (!version->is_string()) return MakeError("invalid value for `version`: expected a string");
  r.version_text = version->get<std::string>();
  Result<SemVer> parsed = parse_semver(r.version_text);
  if (!parsed.ok()) return MakeError("invalid value for `version`: " + parsed.error().message);
  r.version = *parsed;

  // An explicit null counts as absent, for the notes and the date alike; another type rejects the
  // whole record.
  if (auto notes = j.find("notes"); notes != j.end() && !notes->is_null()) {
    if (!notes->is_string()) return MakeError("invalid value for `notes`: expected a string");
    r.notes = notes->get<std::string>();
  }
  if (auto date = j.find("pub_date"); date != j.end() && !date->is_null()) {
    if (!date->is_string()) return MakeError("invalid value for `pub_date`: expected a string");
    std::string text = date->get<std::string>();
    if (Status ok = check_rfc3339(text); !ok.ok()) {
      return MakeError("invalid value for `pub_date`: " + ok.message());
    }
    r.pub_date = text;
  }

  auto platforms = j.find("platforms");
  if (platforms != j.end() && !platforms->is_null()) {
    if (!platforms->is_object()) {
      return MakeError("invalid value for `platforms`: expected an object");
    }
    // Set even for an empty object, so such a record fails in select_download and does not fall
    // back to the top-level installer.
    r.has_platforms = true;
    for (const auto& [key, entry] : platforms->items()) {
      ReleaseDownload d;
      // An entry of the wrong shape is stored with empty strings, so a mistake for one platform
      // does not spoil the record for the others.
      if (entry.is_object()) {
        if (auto u = entry.find("url"); u != entry.end() && u->is_string()) d.url = *u;
        if (auto s = entry.find("signature"); s != entry.end() && s->is_string()) d.signature = *s;
      }
      r.platforms.emplace(key, std::move(d));
    }
  } else {
    auto url = j.find("url");
    if (url == j.end() || !url->is_string()) return MakeError(not_set("url"));
    auto signature = j.find("signature");
    if (signature == j.end() || !signature->is_string()) return MakeError(not_set("signature"));
    r.top_level = {url->get<std::string>(), signature->get<std::string>()};
  }
  // Must come last: the iterators above point into the document being moved.
  r.raw = std::move(j);
  return r;
}

Result<ReleaseDownload> select_download(const ReleaseRecord& record,
                                        const std::vector<std::string>& keys) {
  if (!record.has_platforms) return record.top_level;
  // The order of the keys is the order of preference. The first key present decides: if its entry
  // is incomplete the result is an error, and later keys are not tried.
  for (const std::string& key : keys) {
    auto it = record.platforms.find(key);
    if (it == record.platforms.end()) continue;
    if (it->second.url.empty()) {
      return MakeError("the `url` field was not set for the platform `" + key + "`");
    }
    if (it->second.signature.empty()) {
      return MakeError("the `signature` field was not set for the platform `" + key + "`");
    }
    return it->second;
  }
  std::string names;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Each step closes the quote of the name before it, and the final message closes the last one.
    // Keys a, b and c come out as a, b nor c, each in its own quotes.
    names += (i == 0 ? "`" : (i + 1 == keys.size() ? "` nor `" : "`, `")) + keys[i];
  }
  if (keys.size() > 1) {
    return MakeError("neither the platform " + names +
                     "` was found in the response `platforms` object");
  }
  return MakeError("the platform " + names + "` was not found in the response `platforms` object");
}

}  // namespace orvel
