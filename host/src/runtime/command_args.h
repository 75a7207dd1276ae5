// Typed reading of a page call's JSON arguments. The page may send anything; the first field
// that is missing or of the wrong type is remembered and becomes the call's error, so that a
// malformed call is refused with a clear text and never reaches the operation.
//
//   ArgReader args("fs.readFile", request.args);
//   std::string path = args.String("path");
//   if (!args.ok()) return request.responder.reject(args.error());
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

class ArgReader {
 public:
  ArgReader(std::string command, const nlohmann::json& args);

  // The fields of the object at `key` ("options"); absent or null reads as an empty
  // object. Errors it finds are this reader's.
  ArgReader Object(std::string_view key);

  // Required fields.
  std::string String(std::string_view key);
  std::int64_t Integer(std::string_view key);
  // Present and not null.
  bool Has(std::string_view key) const;
  // Optional fields: absent or null gives the fallback.
  std::optional<std::string> OptionalString(std::string_view key);
  bool Bool(std::string_view key, bool fallback);
  std::optional<std::int64_t> OptionalInteger(std::string_view key);
  std::vector<std::string> StringList(std::string_view key);
  std::map<std::string, std::string> StringMap(std::string_view key);
  // The raw value; null when absent.
  const nlohmann::json& Raw(std::string_view key) const;

  bool ok() const { return error_->empty(); }
  // "<command>: ..." naming the first bad field.
  const std::string& error() const { return *error_; }

 private:
  ArgReader(std::string command, std::string prefix, const nlohmann::json* args,
            std::shared_ptr<std::string> error);
  void Fail(std::string_view key, std::string_view problem);
  const nlohmann::json* Find(std::string_view key) const;

  std::string command_;
  std::string prefix_;  // "options." for a nested reader
  const nlohmann::json* args_;
  std::shared_ptr<std::string> error_;
};

}  // namespace orvel
