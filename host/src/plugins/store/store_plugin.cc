/*
 * Keeps JSON objects in memory, one per file under the per-user data folder, and serves the page's
 * calls on them by numeric id. Get, set and delete touch memory only, and a change raises the
 * store's counter. A save turns the content into text at once, writes it on the writer queue, then
 * records on the main thread which counter value it covered. At exit the two counters tell which
 * stores still need writing.
 */
#include "plugins/store/store_plugin.h"

#include "platform/atomic_write.h"
#include "runtime/app.h"

namespace orvel {
namespace {

using json = nlohmann::json;

// Owner only: the remembered sign-in lives in a store.
constexpr unsigned kFileMode = 0600;
// A folder needs the execute bit for its owner to enter it, which a data file does not.
constexpr unsigned kFolderMode = 0700;

std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

}  // namespace

bool is_valid_store_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
    return false;
  }
  // Checks one part per turn and refuses those that could step out of the data folder: "a/../b"
  // fails at "..", and "a/" fails because the part after its slash is empty.
  while (true) {
    std::size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

StorePlugin::StorePlugin(const FileSystem& fs, StoreSettings settings)
    : NamedPlugin("store"), fs_(fs), settings_(std::move(settings)) {}

// Queued writes hold raw pointers to the file system and the application, so they finish before
// the plug-in goes.
StorePlugin::~StorePlugin() { writer_.drain(); }

Status StorePlugin::initialize(App& app) {
  app_ = &app;
  folder_ = app.app_data_dir();
  // load needs `folder_`, set just above. The first store that fails to load makes the whole
  // initialization fail.
  for (const std::string& name : settings_.preloaded_stores) {
    if (Result<std::uint64_t> id = load(name); !id.ok()) return id.error();
  }
  return {};
}

Result<std::uint64_t> StorePlugin::load(const std::string& name) {
  if (!is_valid_store_name(name)) {
    return MakeError("store.load: " + name + " is not a relative file name");
  }
  if (folder_.empty()) return MakeError("store.load " + name + ": no per-user data folder");
  std::string path = folder_ + "/" + name;
  // One store per file: a second load of the same file shares the first one's content.
  for (const auto& [id, store] : stores_) {
    if (store->path == path) return id;
  }
  auto store = std::make_shared<Store>();
  store->path = path;
  // A file that does not exist yet is no error: the store is registered all the same, and a later
  // write creates the file.
  if (fs_.exists(path)) {
    Result<std::string> text = fs_.read_file(path);
    if (!text.ok()) return MakeError("store.load " + name + ": " + text.error().message);
    // Without exceptions, malformed text parses to a discarded value. Valid JSON of another kind,
    // such as [1], is refused too, because the operations look values up by key.
    json data = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    // A damaged file is reported, not replaced: the member's data stays for them to rescue.
    if (data.is_discarded() || !data.is_object()) {
      return MakeError("store.load " + name + ": " + path + " does not hold a JSON object");
    }
    store->data = std::move(data);
  }
  std::uint64_t id = next_id_++;
  stores_[id] = std::move(store);
  return id;
}

std::shared_ptr<StorePlugin::Store> StorePlugin::find(const CommandRequest& request,
                                                      std::string& error) {
  auto rid = request.args.find("rid");
  // An id past the signed 64-bit range converts to a negative number here and is refused as well.
  if (rid == request.args.end() || !rid->is_number_integer() || rid->get<std::int64_t>() < 0) {
    error = request.name + ": rid must be the id of a loaded store";
    return nullptr;
  }
  auto it = stores_.find(rid->get<std::uint64_t>());
  if (it == stores_.end()) {
    error = request.name + ": no loaded store has the id " + rid->dump();
    return nullptr;
  }
  return it->second;
}

bool StorePlugin::handle_operation(std::string_view operation, CommandRequest& request,
                                   const CommandScope&) {
  const json& args = request.args;
  if (operation == "load") {
    auto path = args.find("path");
    if (path == args.end() || !path->is_string()) {
      request.responder.reject("store.load: path must be a string");
      return true;
    }
    Result<std::uint64_t> id = load(path->get<std::string>());
    if (id.ok()) {
      request.responder.resolve(*id);
    } else {
      request.responder.reject(id.error().message);
    }
    return true;
  }
  if (operation != "get" && operation != "set" && operation != "delete" && operation != "save") {
    return false;
  }

  std::string error;
  std::shared_ptr<Store> store = find(request, error);
  if (store == nullptr) {
    request.responder.reject(error);
    return true;
  }
  if (operation == "save") {
    save(store, std::move(request.responder));
    return true;
  }
  auto key = args.find("key");
  if (key == args.end() || !key->is_string()) {
    request.responder.reject(request.name + ": key must be a string");
    return true;
  }
  const std::string& k = key->get_ref<const std::string&>();
  if (operation == "get") {
    auto it = store->data.find(k);
    // The `exists` flag tells an absent key from one that holds null.
    if (it == store->data.end()) {
      request.responder.resolve({{"exists", false}, {"value", nullptr}});
    } else {
      request.responder.resolve({{"exists", true}, {"value", *it}});
    }
  } else if (operation == "set") {
    auto value = args.find("value");
    if (value == args.end()) {
      request.responder.reject("store.set: value is missing");
      return true;
    }
    store->data[k] = *value;
    ++store->changes;
    request.responder.resolve(nullptr);
  } else {
    bool existed = store->data.erase(k) > 0;
    // Deleting an absent key leaves the counter alone, so it causes no write at exit.
    if (existed) ++store->changes;
    request.responder.resolve(existed);
  }
  return true;
}

void StorePlugin::save(const std::shared_ptr<Store>& store, CommandResponder responder) {
  // The content as it is now is written; later changes wait for the next save.
  std::string text = store->data.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  std::uint64_t changes = store->changes;
  std::shared_ptr<CommandResponder> answer =
      std::make_shared<CommandResponder>(std::move(responder));
  App* app = app_;
  const FileSystem* fs = &fs_;
  writer_.post([fs, app, target = store, text = std::move(text), changes, answer] {
    Status s = fs->create_directories(folder_of(target->path), kFolderMode);
    if (s.ok()) s = write_file_atomically(*fs, target->path, text, kFileMode);
    auto settle = [target, changes, answer, s] {
      if (s.ok()) {
        // If a save taken at change 5 settles when the store is at 7, the mark becomes 5 and exit
        // still writes the rest. The comparison keeps an older save that settles late from
        // lowering a newer mark.
        if (changes > target->saved_changes) target->saved_changes = changes;
        answer->resolve(nullptr);
      } else {
        answer->reject("store.save: " + s.message());
      }
    };
    if (app != nullptr) {
      // The operations and on_exit use the counters on the main thread, so the result is recorded
      // there and not on the writer's.
      app->post_to_main(std::move(settle));
    } else {
      settle();
    }
  });
}

void StorePlugin::on_exit(App&) {
  // Saves still in flight finish first; then every store with unsaved changes is written
  // here, on the main thread, before the process ends.
  writer_.drain();
  for (auto& [id, store] : stores_) {
    // A finished save whose settle step is still queued counts as unsaved, so its file is written
    // once more.
    if (store->changes == store->saved_changes) continue;
    // Strings that are not valid UTF-8 get replacement characters here; by default dump would
    // throw.
    std::string text = store->data.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    Status s = fs_.create_directories(folder_of(store->path), kFolderMode);
    if (s.ok()) s = write_file_atomically(fs_, store->path, text, kFileMode);
    // A failed write leaves the store marked as unsaved, and the loop goes on to the next one.
    if (s.ok()) store->saved_changes = store->changes;
  }
}

}  // namespace orvel
