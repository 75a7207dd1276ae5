// The "store" host plug-in. Key-value stores kept as JSON files in the per-user data folder of
// the application identifier.
//
// Operations (arguments -> result):
//   load   {path}            -> the store's id; path is a relative file name (no "..")
//   get    {rid, key}        -> {exists, value}
//   set    {rid, key, value} -> null
//   delete {rid, key}        -> whether the key existed
//   save   {rid}             -> null, once the file is written
// A file is replaced atomically (a failure or crash mid-save leaves the old file whole) and
// readable by its owner only: the remembered sign-in lives in one. Every loaded store that
// changed since its last save is saved at exit.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "runtime/plugin.h"
#include "runtime/serial_worker.h"

namespace orvel {

struct StoreSettings {
  // Stores opened when the plug-in starts, before any page asks for them.
  std::vector<std::string> preloaded_stores;
};

class StorePlugin final : public NamedPlugin {
 public:
  StorePlugin(const FileSystem& fs, StoreSettings settings = {});
  ~StorePlugin() override;
  const StoreSettings& settings() const { return settings_; }

  Status initialize(App& app) override;
  bool handle_operation(std::string_view operation, CommandRequest& request,
                        const CommandScope& scope) override;
  void on_exit(App& app) override;

  // The folder the store files live in (set by initialize).
  const std::string& folder() const { return folder_; }

 private:
  struct Store {
    std::string path;  // absolute
    nlohmann::json data = nlohmann::json::object();
    std::uint64_t changes = 0;  // counts every change; saved_changes catches up on save
    std::uint64_t saved_changes = 0;
  };

  Result<std::uint64_t> load(const std::string& name);
  std::shared_ptr<Store> find(const CommandRequest& request, std::string& error);
  void save(const std::shared_ptr<Store>& store, CommandResponder responder);

  const FileSystem& fs_;
  StoreSettings settings_;
  App* app_ = nullptr;
  std::string folder_;
  std::map<std::uint64_t, std::shared_ptr<Store>> stores_;  // by id
  std::uint64_t next_id_ = 1;
  SerialWorker writer_;  // saves, in order, off the main thread
};

// Whether `name` may name a store file: relative, no empty, "." or ".." part, no NUL.
bool is_valid_store_name(std::string_view name);

}  // namespace orvel
