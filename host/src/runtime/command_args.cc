/*
 * Reads typed fields from a call's JSON and keeps going after a bad one, returning an empty or
 * fallback value in its place. The getters look fields up through Find and report through Fail,
 * which keeps only the first problem. Nested readers share the error string with their parent, so
 * one check of ok() after the last read covers them all. The reader points into the caller's JSON,
 * which must outlive it.
 */
#include "runtime/command_args.h"

#include <limits>

namespace orvel {
namespace {

// A static value, because Raw returns a reference that must stay valid after the call.
const nlohmann::json& Null() {
  static const nlohmann::json null;
  return null;
}

const nlohmann::json& EmptyObject() {
  static const nlohmann::json empty = nlohmann::json::object();
  return empty;
}

}  // namespace

ArgReader::ArgReader(std::string command, const nlohmann::json& args)
    : ArgReader(std::move(command), "", &args, std::make_shared<std::string>()) {
  if (!args.is_object()) {
    *error_ = command_ + ": the arguments must be an object";
    // Later reads see their fields as absent, and their complaints cannot replace the error just
    // recorded.
    args_ = &EmptyObject();
  }
}

ArgReader::ArgReader(std::string command, std::string prefix, const nlohmann::json* args,
                     std::shared_ptr<std::string> error)
    : command_(std::move(command)),
      prefix_(std::move(prefix)),
      args_(args),
      error_(std::move(error)) {}

void ArgReader::Fail(std::string_view key, std::string_view problem) {
  // Later problems are often consequences of the first, so they are dropped.
  if (!error_->empty()) return;
  *error_ = command_ + ": argument `" + prefix_ + std::string(key) + "` " + std::string(problem);
}

const nlohmann::json* ArgReader::Find(std::string_view key) const {
  auto it = args_->find(key);
  // An explicit null counts as absent here, so the getters built on Find treat both alike.
  if (it == args_->end() || it->is_null()) return nullptr;
  return &*it;
}

bool ArgReader::Has(std::string_view key) const { return Find(key) != nullptr; }

// Records no error, so a caller that needs the field has to test for null itself.
const nlohmann::json& ArgReader::Raw(std::string_view key) const {
  const nlohmann::json* v = Find(key);
  return v != nullptr ? *v : Null();
}

ArgReader ArgReader::Object(std::string_view key) {
  const nlohmann::json* v = Find(key);
  // The prefix grows with each level, so a bad "mode" inside "options" is reported as
  // `options.mode`.
  std::string prefix = prefix_ + std::string(key) + ".";
  if (v == nullptr) return ArgReader(command_, prefix, &EmptyObject(), error_);
  if (!v->is_object()) {
    Fail(key, "must be an object");
    return ArgReader(command_, prefix, &EmptyObject(), error_);
  }
  return ArgReader(command_, prefix, v, error_);
}

std::string ArgReader::String(std::string_view key) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) {
    Fail(key, "is missing");
    return {};
  }
  if (!v->is_string()) {
    Fail(key, "must be a string");
    return {};
  }
  return v->get<std::string>();
}

// Only absence is optional: a present value of the wrong type still fails in String and makes the
// call an error.
std::optional<std::string> ArgReader::OptionalString(std::string_view key) {
  if (!Has(key)) return std::nullopt;
  return String(key);
}

std::int64_t ArgReader::Integer(std::string_view key) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) {
    Fail(key, "is missing");
    return 0;
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  // A whole number written as a float is accepted, so 3.0 reads as 3 while 3.5 is refused.
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d == static_cast<double>(static_cast<std::int64_t>(d)) &&
        d > static_cast<double>(std::numeric_limits<std::int64_t>::min()) &&
        d < static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(d);
    }
  }
  Fail(key, "must be an integer");
  return 0;
}

std::optional<std::int64_t> ArgReader::OptionalInteger(std::string_view key) {
  if (!Has(key)) return std::nullopt;
  return Integer(key);
}

bool ArgReader::Bool(std::string_view key, bool fallback) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) {
    // A wrong type returns the fallback but also records an error, so the result means nothing
    // until ok() is checked.
    Fail(key, "must be true or false");
    return fallback;
  }
  return v->get<bool>();
}

std::vector<std::string> ArgReader::StringList(std::string_view key) {
  std::vector<std::string> out;
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return out;
  if (!v->is_array()) {
    Fail(key, "must be a list of strings");
    return out;
  }
  for (const auto& item : *v) {
    if (!item.is_string()) {
      Fail(key, "must be a list of strings");
      // One bad item discards the items already read: ["a", 1] gives an empty list and an error,
      // not a partial list.
      return {};
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> ArgReader::StringMap(std::string_view key) {
  std::map<std::string, std::string> out;
  const nlohmann::json* v = Find(key);
  // An absent map is empty without an error, unlike a missing String or Integer.
  if (v == nullptr) return out;
  if (!v->is_object()) {
    Fail(key, "must be an object of strings");
    return out;
  }
  for (const auto& [name, value] : v->items()) {
    if (!value.is_string()) {
      Fail(key, "must be an object of strings");
      return {};
    }
    out[name] = value.get<std::string>();
  }
  return out;
}

}  // namespace orvel
