#include "plugins/fs/fs_plugin.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "base/scope_path.h"
#include "platform/atomic_write.h"
#include "plugins/fs/fs_operations.h"
#include "plugins/fs/path_ordered_pool.h"
#include "plugins/fs/watch_debouncer.h"
#include "runtime/app.h"
#include "runtime/command_args.h"

namespace orvel {
namespace {

using json = nlohmann::json;

std::string DirName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A page's absolute path or file URL as a plain path with "." and ".." applied, nothing
// resolved; the argument unchanged when it is neither (the permission check refuses it).
std::string LexicalPath(const std::string& argument) {
  std::string path = argument;
  if (path.rfind("file:", 0) == 0) {
    if (Result<std::string> p = FileUrlToPath(path); p.ok()) path = *p;
  }
  return IsAbsolutePath(path) ? NormalizePathLexically(path) : path;
}

const char* KindName(FileChangeKind kind) {
  switch (kind) {
    case FileChangeKind::kCreate:
      return "create";
    case FileChangeKind::kModify:
      return "modify";
    case FileChangeKind::kRemove:
      return "remove";
    case FileChangeKind::kRename:
      return "rename";
    default:
      return "any";
  }
}

// What a watch event says of one changed path when asked to: its information as a stat
// gives it as the change is reported, or null when it is gone or out of the watch's reach.
using ChangeInfo = std::function<json(const std::string& real_path)>;

// The watch events for changes that fell due together: one per kind of change, with its
// paths under the folder as the page named it (`shown_root`) rather than as resolved, and,
// with `info`, beside them the list of what each path is now.
std::vector<json> WatchEvents(const std::vector<FileChange>& due, const std::string& real_root,
                              const std::string& shown_root, const ChangeInfo& info) {
  struct Group {
    FileChangeKind kind;
    json paths = json::array();
    json infos = json::array();
  };
  std::vector<Group> by_kind;
  for (const FileChange& c : due) {
    auto it = std::find_if(by_kind.begin(), by_kind.end(),
                           [&](const Group& g) { return g.kind == c.kind; });
    if (it == by_kind.end()) it = by_kind.insert(by_kind.end(), Group{c.kind});
    it->paths.push_back(shown_root + c.path.substr(std::min(real_root.size(), c.path.size())));
    if (info) it->infos.push_back(info(c.path));
  }
  std::vector<json> events;
  for (Group& g : by_kind) {
    json event = {
        {"type", KindName(g.kind)}, {"paths", std::move(g.paths)}, {"attrs", json::object()}};
    if (info) event["info"] = std::move(g.infos);
    events.push_back(std::move(event));
  }
  return events;
}

// A file opened with `replace`: written beside `path` and moved into place with its last
// piece. Like a whole-file write, a replaced file keeps its permissions and a new one gets the
// usual ones; without `create` the file must exist.
Result<std::unique_ptr<WritableFile>> OpenReplacement(const FileSystem& files,
                                                      const std::string& path, bool create,
                                                      std::optional<std::int64_t> mode) {
  Result<FileInfo> old = files.stat(path);
  if (!create && !old.ok()) return MakeError("open " + path + ": no such file");
  if (old.ok() && old->is_directory) return MakeError("open " + path + ": is a folder");
  unsigned bits = mode ? static_cast<unsigned>(*mode) : 0666;
  if (old.ok() && !mode) bits = old->mode & 07777;
  Result<std::unique_ptr<FileReplacement>> r = FileReplacement::Begin(files, path, bits);
  if (!r.ok()) return r.error();
  return std::unique_ptr<WritableFile>(std::move(*r));
}

}  // namespace

// A running watch: the system's watch feeds the debouncer, whose quiet changes go to the main
// thread and on to the page's channel while the watch still exists.
struct FsPlugin::Watch {
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::unique_ptr<WatchDebouncer> debouncer;
  std::unique_ptr<FileWatch> watch;

  ~Watch() {
    *alive = false;
    watch.reset();  // first: nothing more goes into the debouncer
    debouncer.reset();
  }
};

FsPlugin::FsPlugin(FsServices services, FsSettings settings)
    : NamedPlugin("fs"),
      settings_(settings),
      services_(std::move(services)),
      worker_(std::make_unique<PathOrderedPool>(kFileThreads)) {}

FsPlugin::~FsPlugin() {
  worker_.reset();
  life_.reset();
  watches_.clear();
}

Status FsPlugin::initialize(App& app) {
  if (services_.files == nullptr || services_.watcher == nullptr) {
    return MakeError("the file services are missing");
  }
  if (services_.resources == nullptr) services_.resources = &app.resources();
  if (settings_.download_root.empty())
    settings_.download_root = app.context().config.backend_root_url;
  if (!services_.post_to_main) {
    services_.post_to_main = [&app](std::function<void()> task) {
      app.post_to_main(std::move(task));
    };
  }
  if (!services_.open_channel) {
    services_.open_channel = [&app](const CommandRequest& request,
                                    std::string_view name) -> Result<ChannelSend> {
      Result<Channel> channel = app.channel(request, name);
      if (!channel.ok()) return channel.error();
      return ChannelSend([channel = *channel](const json& m) { channel.send(m); });
    };
  }
  return {};
}

void FsPlugin::on_exit(App& app) {
  watches_.clear();
  for (auto& [rid, going] : download_groups_) going->store(false);
  for (auto& [rid, file] : open_files_) {
    // A file a download still writes into is closed by the download's end, never under it.
    if (file.downloading) {
      file.downloading->store(false);
      continue;
    }
    worker_->post(file.path, [file = file.file] { (void)file->close(); });
  }
  open_files_.clear();
  // Finishes the work already asked for: a write the page was promised.
  worker_->drain();
}

void FsPlugin::CloseFile(std::int64_t rid) {
  auto it = open_files_.find(rid);
  if (it == open_files_.end()) return;
  if (it->second.downloading) {
    // The download stops at its next piece and closes the file when it has ended.
    it->second.downloading->store(false);
    it->second.close_when_downloaded = true;
    return;
  }
  OpenFile file = std::move(it->second);
  open_files_.erase(it);
  worker_->post(file.path, [file = file.file] { (void)file->close(); });
}

void FsPlugin::Run(CommandRequest& request, const std::string& path, Work work) {
  Run(std::make_shared<CommandResponder>(std::move(request.responder)), path, std::move(work));
}

void FsPlugin::Run(std::shared_ptr<CommandResponder> responder, const std::string& path,
                   Work work) {
  auto post = services_.post_to_main;
  worker_->post(LexicalPath(path), [responder, work = std::move(work), post] {
    auto result = std::make_shared<Result<json>>(work());
    post([responder, result] {
      if (result->ok()) {
        responder->resolve(result->value());
      } else {
        responder->reject(result->error().message);
      }
    });
  });
}

bool FsPlugin::handle_operation(std::string_view operation, CommandRequest& request,
                                const CommandScope& scope) {
  const FileSystem* files = services_.files;
  ArgReader args(request.name, request.args);
  auto refuse = [&] { request.responder.reject(args.error()); };

  if (operation == "readFile") {
    ReadFile(request, scope);
  } else if (operation == "writeFile") {
    WriteFile(request, scope);
  } else if (operation == "remove") {
    Remove(request, scope);
  } else if (operation == "watch") {
    StartWatch(request, scope);
  } else if (operation == "open") {
    Open(request, scope);
  } else if (operation == "write") {
    Write(request);
  } else if (operation == "download") {
    Download(request);
  } else if (operation == "downloadFile") {
    DownloadFile(request, scope);
  } else if (operation == "downloadGroup") {
    DownloadGroup(request);
  } else if (operation == "unwatch") {
    std::int64_t rid = args.Integer("rid");
    if (!args.ok()) return refuse(), true;
    if (watches_.count(rid) == 0) {
      request.responder.reject(request.name + ": no watch with handle " + std::to_string(rid));
    } else {
      services_.resources->Close(rid);
      request.responder.resolve(nullptr);
    }
  } else if (operation == "readDir") {
    std::string path = args.String("path");
    if (!args.ok()) return refuse(), true;
    Run(request, path, [=]() -> Result<json> {
      Result<std::string> dir = scope.check_path(path);
      if (!dir.ok()) return dir.error();
      return ReadDirEntries(*files, *dir);
    });
  } else if (operation == "stat") {
    std::string path = args.String("path");
    if (!args.ok()) return refuse(), true;
    Run(request, path, [=]() -> Result<json> {
      Result<std::string> p = scope.check_path(path);
      if (!p.ok()) return p.error();
      Result<FileInfo> info = files->stat(*p);
      if (!info.ok()) return info.error();
      return FileInfoJson(*info);
    });
  } else if (operation == "exists") {
    std::string path = args.String("path");
    if (!args.ok()) return refuse(), true;
    Run(request, path, [=]() -> Result<json> {
      Result<std::string> p = scope.check_path(path);
      if (!p.ok()) return p.error();
      return json(files->exists(*p));
    });
  } else if (operation == "mkdir") {
    std::string path = args.String("path");
    bool recursive = args.Object("options").Bool("recursive", false);
    if (!args.ok()) return refuse(), true;
    Run(request, path, [=]() -> Result<json> {
      Result<std::string> p = scope.check_path(path);
      if (!p.ok()) return p.error();
      if (Status s = MakeDir(*files, *p, recursive); !s.ok()) return Error{s.message()};
      return json(nullptr);
    });
  } else {
    return false;
  }
  return true;
}

void FsPlugin::ReadFile(CommandRequest& request, const CommandScope& scope) {
  ArgReader args(request.name, request.args);
  std::string path = args.String("path");
  if (!args.ok()) return request.responder.reject(args.error());
  auto responder = std::make_shared<CommandResponder>(std::move(request.responder));
  const FileSystem* files = services_.files;
  auto post = services_.post_to_main;
  // The file is opened here and answered with as it is: the page takes its content in as the
  // engine reads it, never held whole by the host.
  worker_->post(LexicalPath(path), [=] {
    using Opened = Result<std::unique_ptr<ReadableFile>>;
    Result<std::string> p = scope.check_path(path);
    auto result = std::make_shared<Opened>(p.ok() ? files->open_for_read(*p) : Opened(p.error()));
    post([responder, result] {
      if (result->ok()) {
        responder->resolve_file(std::move(result->value()));
      } else {
        responder->reject(result->error().message);
      }
    });
  });
}

void FsPlugin::WriteFile(CommandRequest& request, const CommandScope& scope) {
  ArgReader args(request.name, request.args);
  std::string path = args.String("path");
  ArgReader options = args.Object("options");
  bool append = options.Bool("append", false);
  bool create = options.Bool("create", true);
  bool create_new = options.Bool("createNew", false);
  std::optional<std::int64_t> mode = options.OptionalInteger("mode");
  if (!args.ok()) return request.responder.reject(args.error());
  if (create_new && (append || !create)) {
    return request.responder.reject(request.name +
                                    ": `createNew` cannot be combined with `append` or `create`");
  }
  if (request.bytes_arg != "data") {
    return request.responder.reject(request.name + ": argument `data` must be sent as bytes");
  }
  WholeWrite w{path,       std::make_shared<std::string>(std::move(request.bytes)),
               append,     create,
               create_new, mode};
  WriteWhole(std::make_shared<CommandResponder>(std::move(request.responder)), scope, std::move(w),
             [](json info) { return info; });
}

void FsPlugin::WriteWhole(std::shared_ptr<CommandResponder> responder, const CommandScope& scope,
                          WholeWrite w, std::function<json(json)> shape) {
  const std::string path = w.path;
  auto data = w.data;
  const bool append = w.append, create = w.create, create_new = w.create_new;
  const std::optional<std::int64_t> mode = w.mode;
  const FileSystem* files = services_.files;
  auto post = services_.post_to_main;
  auto answer = [post, responder](Result<json> result) {
    auto shared = std::make_shared<Result<json>>(std::move(result));
    post([responder, shared] {
      if (shared->ok()) {
        responder->resolve(shared->value());
      } else {
        responder->reject(shared->error().message);
      }
    });
  };
  // Answers with the written file's information once the new name is on the device: for a
  // replaced file, once its folder is synced. What the file is when the call returns, so that
  // the page needs no stat of its own after the write.
  auto written = [files](const std::string& p) -> json {
    Result<FileInfo> info = files->stat(p);
    return info.ok() ? FileInfoJson(*info) : json(nullptr);
  };
  std::string lexical = LexicalPath(path);
  auto write = [=]() -> Result<std::pair<bool, json>> {
    Result<std::string> p = scope.check_path(path);
    if (!p.ok()) return p.error();
    if (!create && !files->exists(*p)) return MakeError("write " + path + ": no such file");
    if (!append) {
      // A replaced file keeps its permissions; a new one gets the usual ones.
      unsigned bits = mode ? static_cast<unsigned>(*mode) : 0666;
      Result<FileInfo> old = files->stat(*p);
      // What is there already, a link that leads nowhere included, is left as it is.
      if (create_new && (old.ok() || files->link_stat(lexical).ok())) {
        return MakeError("write " + path + ": the file exists");
      }
      if (old.ok() && !mode) bits = old->mode & 07777;
      if (Status s = replace_file_unsynced_folder(*files, *p, *data, bits); !s.ok())
        return Error{s.message()};
      return std::pair<bool, json>(true, {{"path", *p}, {"info", written(*p)}});
    }
    // Appending adds to the file in place: there is no old content to keep whole.
    OpenOptions o;
    o.append = true;
    o.create = create;
    if (mode) o.mode = static_cast<unsigned>(*mode);
    Result<std::unique_ptr<WritableFile>> f = files->open_for_write(*p, o);
    if (!f.ok()) return f.error();
    if (Status s = (*f)->append(*data); !s.ok()) return Error{s.message()};
    if (Status s = (*f)->close(); !s.ok()) return Error{s.message()};
    return std::pair<bool, json>(false, written(*p));
  };
  // Writes into one folder sent together share its sync: the last of them to finish makes it
  // for all, and answers them.
  std::string folder = DirName(lexical);
  {
    std::lock_guard<std::mutex> lock(writes_mu_);
    folder_writes_[folder].unfinished++;
  }
  worker_->post(lexical, [=, this] {
    Result<std::pair<bool, json>> result = write();
    bool replaced = result.ok() && result->first;
    std::vector<ReplacedFile> due;
    {
      std::lock_guard<std::mutex> lock(writes_mu_);
      FolderWrites& writes = folder_writes_[folder];
      if (replaced) {
        std::string real = result->second["path"];
        writes.replaced.push_back({real, DirName(real), responder, shape(result->second["info"])});
      }
      if (--writes.unfinished == 0) {
        due = std::move(writes.replaced);
        folder_writes_.erase(folder);
      }
    }
    if (!result.ok()) {
      answer(result.error());
    } else if (!replaced) {
      answer(shape(std::move(result->second)));
    }
    if (!due.empty()) SyncReplacedFolders(std::move(due));
  });
}

void FsPlugin::SyncReplacedFolders(std::vector<ReplacedFile> done) {
  // The new names are on the device only once their folder is: a failure is each write's.
  std::map<std::string, Status> synced;
  for (const ReplacedFile& f : done) {
    if (synced.count(f.folder) == 0) synced[f.folder] = services_.files->sync_directory(f.folder);
  }
  auto post = services_.post_to_main;
  for (ReplacedFile& f : done) {
    const Status& s = synced[f.folder];
    std::string error = s.ok() ? "" : "write " + f.path + ": " + s.message();
    post([responder = std::move(f.responder), error, info = std::move(f.info)] {
      if (error.empty()) {
        responder->resolve(info);
      } else {
        responder->reject(error);
      }
    });
  }
}

void FsPlugin::Remove(CommandRequest& request, const CommandScope& scope) {
  ArgReader args(request.name, request.args);
  std::string path = args.String("path");
  bool recursive = args.Object("options").Bool("recursive", false);
  if (!args.ok()) return request.responder.reject(args.error());
  const FileSystem* files = services_.files;
  Run(request, path, [=]() -> Result<json> {
    // What the path leads to must be in scope. When the entry itself is a link, the link is
    // removed, never what it points to, and the folder holding it must be in scope too.
    Result<std::string> target = scope.check_path(path);
    if (!target.ok()) return target.error();
    std::string victim = *target;
    std::string lexical = LexicalPath(path);
    if (lexical != "/") {
      Result<std::string> dir = CanonicalArgumentPath(DirName(lexical));
      std::string entry = dir.ok() ? (*dir == "/" ? "" : *dir) + "/" + BaseName(lexical) : "";
      if (!entry.empty() && entry != *target) {
        Result<FileInfo> link = files->link_stat(entry);
        if (link.ok() && link->is_symlink) {
          if (!scope.check_path(*dir).ok()) return MakeError("forbidden path: " + path);
          victim = entry;
        }
      }
    }
    // Everything a recursive remove would delete must be in scope too: a folder may be
    // reachable while what lies below it is not (a picked folder reaches its direct entries
    // only). The refusal names the page's own path, not what lies below it out of reach.
    auto may_remove = [&](const std::string& entry) -> Status {
      if (scope.check_entry(entry).ok()) return Status::Ok();
      return MakeError("forbidden path: " + path + " (it holds entries out of reach)");
    };
    if (Status s = RemovePath(*files, victim, recursive, may_remove); !s.ok()) {
      return Error{s.message()};
    }
    return json(nullptr);
  });
}

void FsPlugin::Open(CommandRequest& request, const CommandScope& scope) {
  ArgReader args(request.name, request.args);
  std::string path = args.String("path");
  ArgReader options = args.Object("options");
  OpenOptions o;
  bool write = options.Bool("write", false);
  o.append = options.Bool("append", false);
  o.truncate = options.Bool("truncate", false);
  o.create = options.Bool("create", false);
  o.create_new = options.Bool("createNew", false);
  bool replace = options.Bool("replace", false);
  std::optional<std::int64_t> mode = options.OptionalInteger("mode");
  if (mode) o.mode = static_cast<unsigned>(*mode);
  if (!args.ok()) return request.responder.reject(args.error());
  // Files are opened for writing only: reading goes through readFile.
  if (!write && !o.append) {
    return request.responder.reject(request.name + ": files can be opened for writing only");
  }
  if (replace && (o.append || o.create_new)) {
    return request.responder.reject(request.name +
                                    ": `replace` cannot be combined with `append` or `createNew`");
  }
  auto responder = std::make_shared<CommandResponder>(std::move(request.responder));
  const FileSystem* files = services_.files;
  auto post = services_.post_to_main;
  std::weak_ptr<int> life = life_;
  std::string key = LexicalPath(path);
  worker_->post(key, [=, this] {
    using Opened = Result<std::unique_ptr<WritableFile>>;
    Result<std::string> p = scope.check_path(path);
    auto file = std::make_shared<Opened>(MakeError(""));
    if (!p.ok()) *file = p.error();
    if (p.ok() && !replace) {
      *file = files->open_for_write(*p, o);
    } else if (p.ok()) {
      *file = OpenReplacement(*files, *p, o.create, mode);
    }
    post([=, this] {
      if (life.expired()) return;
      if (!file->ok()) return responder->reject(file->error().message);
      auto box = std::make_shared<std::int64_t>(0);
      std::int64_t rid = services_.resources->Add([this, life, box] {
        if (!life.expired()) CloseFile(*box);
      });
      *box = rid;
      open_files_[rid] = {key, std::shared_ptr<WritableFile>(std::move(file->value())), nullptr,
                          false};
      responder->resolve(rid);
    });
  });
}

bool FsPlugin::MayUseFile(CommandRequest& request, std::int64_t rid,
                          std::map<std::int64_t, OpenFile>::iterator it) {
  if (it == open_files_.end() || it->second.close_when_downloaded) {
    request.responder.reject(request.name + ": no open file with handle " + std::to_string(rid));
    return false;
  }
  if (it->second.downloading) {
    request.responder.reject(request.name + ": a download is writing into the file");
    return false;
  }
  return true;
}

void FsPlugin::Write(CommandRequest& request) {
  ArgReader args(request.name, request.args);
  std::int64_t rid = args.Integer("rid");
  bool last = args.Object("options").Bool("last", false);
  if (!args.ok()) return request.responder.reject(args.error());
  if (request.bytes_arg != "data") {
    return request.responder.reject(request.name + ": argument `data` must be sent as bytes");
  }
  auto it = open_files_.find(rid);
  if (!MayUseFile(request, rid, it)) return;
  std::shared_ptr<WritableFile> file = it->second.file;
  std::string key = it->second.path;
  auto data = std::make_shared<std::string>(std::move(request.bytes));
  if (!last) {
    Run(request, key, [file, data]() -> Result<json> {
      if (Status s = file->append(*data); !s.ok()) return Error{s.message()};
      return json(data->size());
    });
    return;
  }
  // The last piece closes the handle, whatever comes of it; a replacing file takes its name.
  open_files_.erase(it);
  services_.resources->Close(rid);
  Run(request, key, [file, data]() -> Result<json> {
    Status s = file->append(*data);
    if (auto* replacement = dynamic_cast<FileReplacement*>(file.get()); s.ok() && replacement) {
      s = replacement->commit();
    }
    Status closed = file->close();
    if (!s.ok()) return Error{s.message()};
    if (!closed.ok()) return Error{closed.message()};
    return json(data->size());
  });
}

namespace {

// Whether `url` is one the host may download from: it begins with `root` and "/", and holds
// nothing a request line or a header could be bent with.
bool MayDownloadFrom(const std::string& root, const std::string& url) {
  if (root.empty() || url.size() <= root.size() || url.compare(0, root.size(), root) != 0 ||
      url[root.size()] != '/') {
    return false;
  }
  return std::none_of(url.begin(), url.end(), [](unsigned char c) {
    return c <= 0x20 || c == 0x7f || c == '\\' || c == '#';
  });
}

bool IsHeaderName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

bool IsHeaderValue(const std::string& value) {
  return std::none_of(value.begin(), value.end(),
                      [](unsigned char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The SHA-256 of a body as it arrives, in hex. An empty answer from hex(): the digest could
// not be made (no memory for it), and the body must not be taken as known.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) ok_ = false;
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view piece) {
    if (ok_ && ctx_ && EVP_DigestUpdate(ctx_, piece.data(), piece.size()) != 1) ok_ = false;
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || !ctx_ || EVP_DigestFinal_ex(ctx_, digest, &n) != 1) return "";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = true;
};

}  // namespace

// Takes a 2xx answer's body for a new file, with its SHA-256 computed on the way: in memory up
// to a limit, and beyond it (or when the answer announces more) in a temporary file beside the
// target, so that a large body is never held whole. Any other answer takes nothing (only its
// status is kept).
class FsPlugin::NewFileDownload final : public HttpResponseSink {
 public:
  struct Body {
    long status = 0;
    std::uint64_t size = 0;
    // At most one of the two: the body held in memory, or written beside the target.
    std::shared_ptr<std::string> data;
    std::shared_ptr<FileReplacement> file;
    std::string sha256;
  };
  using Finish = std::function<void(Result<Body>)>;
  NewFileDownload(const FileSystem& files, std::string target, std::size_t limit,
                  std::shared_ptr<std::atomic<bool>> going, Finish finish)
      : files_(files),
        target_(std::move(target)),
        limit_(limit),
        going_(std::move(going)),
        finish_(std::move(finish)) {}
  bool wanted() const override { return going_->load(); }
  bool head(const HttpResponseHead& head) override {
    body_.status = head.status;
    if (!going_->load()) return false;
    if (head.status < 200 || head.status >= 300) return false;
    if (head.content_length && *head.content_length > limit_) return ToFile();
    body_.data = std::make_shared<std::string>();
    return true;
  }
  bool body(std::string_view piece) override {
    if (!going_->load()) return false;
    if (body_.data && body_.data->size() + piece.size() > limit_ && !ToFile()) return false;
    if (body_.file) {
      if (Status s = body_.file->append(piece); !s.ok()) {
        failure_ = s.message();
        return false;
      }
    } else {
      body_.data->append(piece);
    }
    hash_.update(piece);
    body_.size += piece.size();
    return true;
  }
  void done(Status outcome) override {
    // What was written beside the target goes with the body when it is not taken.
    if (!failure_.empty()) return finish_(MakeError(failure_));
    if (!going_->load()) return finish_(MakeError("download stopped"));
    if (!outcome.ok()) return finish_(MakeError("download failed: " + outcome.message()));
    if (body_.data || body_.file) {
      body_.sha256 = hash_.hex();
      if (body_.sha256.empty()) return finish_(MakeError("download failed: no digest"));
    }
    finish_(std::move(body_));
  }

 private:
  // Moves the body to a temporary file beside the target; what came so far goes first.
  bool ToFile() {
    Result<std::unique_ptr<FileReplacement>> f = FileReplacement::Begin(files_, target_, 0666);
    if (!f.ok()) {
      failure_ = f.error().message;
      return false;
    }
    body_.file = std::move(*f);
    if (body_.data) {
      if (Status s = body_.file->append(*body_.data); !s.ok()) {
        failure_ = s.message();
        return false;
      }
      body_.data.reset();
    }
    return true;
  }

  const FileSystem& files_;
  std::string target_;
  std::size_t limit_;
  std::shared_ptr<std::atomic<bool>> going_;
  Finish finish_;
  Sha256 hash_;
  Body body_;
  std::string failure_;
};

namespace {

// Writes a 2xx answer's body into an open file as it arrives, hashing it on the way; any
// other answer writes nothing and is reported with its status.
class FileDownload final : public HttpResponseSink {
 public:
  using Finish = std::function<void(Result<nlohmann::json>)>;
  FileDownload(std::shared_ptr<WritableFile> file, std::shared_ptr<std::atomic<bool>> going,
               Finish finish)
      : file_(std::move(file)), going_(std::move(going)), finish_(std::move(finish)) {}

  bool head(const HttpResponseHead& head) override {
    status_ = head.status;
    return going_->load() && status_ >= 200 && status_ < 300;
  }
  bool body(std::string_view piece) override {
    if (!going_->load()) return false;
    if (Status s = file_->append(piece); !s.ok()) {
      failure_ = s.message();
      return false;
    }
    hash_.update(piece);
    size_ += piece.size();
    return true;
  }
  void done(Status outcome) override {
    if (!failure_.empty()) return finish_(MakeError(failure_));
    if (!going_->load()) return finish_(MakeError("download stopped: the file was closed"));
    if (!outcome.ok()) return finish_(MakeError("download failed: " + outcome.message()));
    nlohmann::json answer = {{"status", status_}, {"size", size_}};
    if (status_ >= 200 && status_ < 300) {
      std::string digest = hash_.hex();
      if (digest.empty()) return finish_(MakeError("download failed: no digest"));
      answer["sha256"] = digest;
    }
    finish_(std::move(answer));
  }

 private:
  std::shared_ptr<WritableFile> file_;
  std::shared_ptr<std::atomic<bool>> going_;
  Finish finish_;
  Sha256 hash_;
  long status_ = 0;
  std::uint64_t size_ = 0;
  std::string failure_;
};

}  // namespace

Result<HttpRequest> FsPlugin::BackendRequest(const CommandRequest& request,
                                             const std::string& url) const {
  HttpRequest get;
  get.url = url;
  get.follow_redirects = false;
  const json headers = request.args.contains("headers") ? request.args["headers"] : json::object();
  if (!headers.is_object())
    return MakeError(request.name + ": argument `headers` must be an object");
  for (const auto& [name, value] : headers.items()) {
    if (!value.is_string() || !IsHeaderName(name) || !IsHeaderValue(value.get<std::string>())) {
      return MakeError(request.name + ": header `" + name + "` is refused");
    }
    get.headers.emplace_back(name, value.get<std::string>());
  }
  if (services_.http == nullptr || !MayDownloadFrom(settings_.download_root, url)) {
    return MakeError(request.name + ": downloads come from the backend only");
  }
  return get;
}

void FsPlugin::DownloadFile(CommandRequest& request, const CommandScope& scope) {
  ArgReader args(request.name, request.args);
  const bool several = request.args.contains("files");
  std::string path = several ? "" : args.String("path");
  std::string url = several ? "" : args.String("url");
  std::optional<std::int64_t> group = args.OptionalInteger("group");
  if (!args.ok()) return request.responder.reject(args.error());
  // A download of a group ends when the group is closed, and writes nothing after that.
  auto going = std::make_shared<std::atomic<bool>>(true);
  if (group) {
    auto g = download_groups_.find(*group);
    if (g == download_groups_.end()) {
      return request.responder.reject(request.name + ": no download group with handle " +
                                      std::to_string(*group));
    }
    going = g->second;
  }
  if (!several) {
    Result<HttpRequest> get = BackendRequest(request, url);
    if (!get.ok()) return request.responder.reject(get.error().message);
    auto responder = std::make_shared<CommandResponder>(std::move(request.responder));
    return FetchNewFile(responder, scope, path, std::move(*get), going);
  }
  // Several files in one call, with the same headers: each is fetched and written as a call
  // of its own would be, and the answer lists theirs in the order asked, a failure as
  // { error }. One call for many small files spares the page a request of its own per file.
  const json& list = request.args["files"];
  if (!list.is_array())
    return request.responder.reject(request.name + ": argument `files` must be a list");
  std::vector<std::pair<std::string, HttpRequest>> wanted;
  for (const json& f : list) {
    if (!f.is_object() || !f.contains("path") || !f["path"].is_string() || !f.contains("url") ||
        !f["url"].is_string()) {
      return request.responder.reject(request.name +
                                      ": each of `files` must have a string `path` and `url`");
    }
    Result<HttpRequest> get = BackendRequest(request, f["url"].get<std::string>());
    if (!get.ok()) return request.responder.reject(get.error().message);
    wanted.emplace_back(f["path"].get<std::string>(), std::move(*get));
  }
  auto whole = std::make_shared<CommandResponder>(std::move(request.responder));
  if (wanted.empty()) return whole->resolve(json::array());
  // Answers arrive on the main thread, one per file.
  auto answers = std::make_shared<json>(json::array());
  for (std::size_t i = 0; i < wanted.size(); ++i) answers->push_back(nullptr);
  auto remaining = std::make_shared<std::size_t>(wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    auto one = std::make_shared<CommandResponder>(
        request.name, [whole, answers, remaining, i](CommandResponder::Outcome outcome) {
          (*answers)[i] = outcome.ok ? json::parse(outcome.payload, nullptr, false)
                                     : json{{"error", outcome.payload}};
          if (--*remaining == 0) whole->resolve(*answers);
        });
    FetchNewFile(one, scope, wanted[i].first, std::move(wanted[i].second), going);
  }
}

void FsPlugin::FetchNewFile(std::shared_ptr<CommandResponder> responder, const CommandScope& scope,
                            const std::string& path, HttpRequest get,
                            std::shared_ptr<std::atomic<bool>> going) {
  auto post = services_.post_to_main;
  std::weak_ptr<int> life = life_;
  const FileSystem* files = services_.files;
  std::string lexical = LexicalPath(path);
  auto finish = [=, this](std::string target, Result<NewFileDownload::Body> got) {
    auto shared = std::make_shared<Result<NewFileDownload::Body>>(std::move(got));
    post([=, this] {
      if (life.expired()) return;
      if (!going->load()) return responder->reject("download stopped");
      if (!shared->ok()) return responder->reject(shared->error().message);
      NewFileDownload::Body& body = shared->value();
      json head = {{"status", body.status}, {"size", body.size}};
      if (!body.data && !body.file) return responder->resolve(head);
      head["sha256"] = body.sha256;
      if (body.data) {
        // Written as a whole-file write that makes a new file: never over anything there.
        WholeWrite w{path, body.data, false, true, true, std::nullopt};
        WriteWhole(responder, scope, std::move(w), [head](json info) {
          json answer = head;
          answer["info"] = std::move(info);
          return answer;
        });
        return;
      }
      // A body written beside its name takes the name as a new file does: the grants are
      // asked again, and nothing there (a link that leads nowhere included) is replaced.
      std::shared_ptr<FileReplacement> file = std::move(body.file);
      Run(responder, lexical, [=]() -> Result<json> {
        if (!going->load()) return MakeError("download stopped");
        Result<std::string> p = scope.check_path(path);
        if (!p.ok()) return p.error();
        if (*p != target) return MakeError("write " + path + ": the folder changed meanwhile");
        if (files->stat(*p).ok() || files->link_stat(lexical).ok()) {
          return MakeError("write " + path + ": the file exists");
        }
        if (Status s = file->commit(); !s.ok()) return Error{s.message()};
        Result<FileInfo> info = files->stat(*p);
        json answer = head;
        answer["info"] = info.ok() ? FileInfoJson(*info) : json(nullptr);
        return answer;
      });
    });
  };
  // Nothing is fetched for a path out of reach; the write checks it again when it is made.
  HttpClient* http = services_.http;
  worker_->post(lexical, [=, get = std::move(get)]() mutable {
    Result<std::string> p = scope.check_path(path);
    if (!p.ok()) return finish("", p.error());
    std::string target = *p;
    auto done = [finish, target](Result<NewFileDownload::Body> got) {
      finish(target, std::move(got));
    };
    http->get(std::move(get),
              std::make_shared<NewFileDownload>(*files, target, kWholeDownloadBytes, going, done));
  });
}

void FsPlugin::DownloadGroup(CommandRequest& request) {
  auto going = std::make_shared<std::atomic<bool>>(true);
  std::weak_ptr<int> life = life_;
  auto box = std::make_shared<std::int64_t>(0);
  std::int64_t rid = services_.resources->Add([this, life, box] {
    if (life.expired()) return;
    auto g = download_groups_.find(*box);
    if (g == download_groups_.end()) return;
    g->second->store(false);
    download_groups_.erase(g);
  });
  *box = rid;
  download_groups_[rid] = going;
  request.responder.resolve(rid);
}

void FsPlugin::Download(CommandRequest& request) {
  ArgReader args(request.name, request.args);
  std::int64_t rid = args.Integer("rid");
  std::string url = args.String("url");
  if (!args.ok()) return request.responder.reject(args.error());
  Result<HttpRequest> get = BackendRequest(request, url);
  if (!get.ok()) return request.responder.reject(get.error().message);
  auto it = open_files_.find(rid);
  if (!MayUseFile(request, rid, it)) return;
  auto going = std::make_shared<std::atomic<bool>>(true);
  it->second.downloading = going;
  auto responder = std::make_shared<CommandResponder>(std::move(request.responder));
  auto post = services_.post_to_main;
  std::weak_ptr<int> life = life_;
  auto finish = [=, this](Result<json> result) {
    auto shared = std::make_shared<Result<json>>(std::move(result));
    post([=, this] {
      if (life.expired()) return;
      auto f = open_files_.find(rid);
      if (f != open_files_.end() && f->second.downloading == going) {
        f->second.downloading.reset();
        if (f->second.close_when_downloaded) CloseFile(rid);
      }
      if (shared->ok()) {
        responder->resolve(shared->value());
      } else {
        responder->reject(shared->error().message);
      }
    });
  };
  services_.http->get(std::move(*get),
                      std::make_shared<FileDownload>(it->second.file, going, std::move(finish)));
}

void FsPlugin::StartWatch(CommandRequest& request, const CommandScope& scope) {
  ArgReader args(request.name, request.args);
  std::string path = args.String("path");
  ArgReader options = args.Object("options");
  bool recursive = options.Bool("recursive", false);
  bool with_info = options.Bool("withInfo", false);
  std::optional<std::int64_t> delay = options.OptionalInteger("delayMs");
  if (!args.ok()) return request.responder.reject(args.error());
  if (delay && (*delay < 0 || *delay > 3600 * 1000)) {
    return request.responder.reject(request.name + ": argument `options.delayMs` is out of range");
  }
  Result<ChannelSend> channel = services_.open_channel(request, "onEvent");
  if (!channel.ok()) return request.responder.reject(channel.error().message);

  auto watch = std::make_shared<std::unique_ptr<Watch>>(std::make_unique<Watch>());
  std::shared_ptr<bool> alive = (*watch)->alive;
  auto post = services_.post_to_main;
  ChannelSend send = std::move(*channel);
  std::chrono::milliseconds quiet(delay ? *delay : settings_.watch_delay_ms);
  std::string shown_root = LexicalPath(path);
  auto responder = std::make_shared<CommandResponder>(std::move(request.responder));
  FileWatcher* watcher = services_.watcher;
  std::weak_ptr<int> life = life_;

  worker_->post(shown_root, [=, this] {
    // Walking a large tree to watch it is file work too: it happens here, off the main thread.
    Result<std::string> root = scope.check_path(path);
    Status started = root.ok() ? Status() : Status(root.error());
    if (root.ok()) {
      std::string real_root = *root;
      // Looked at on the debounce thread, as each change falls due: a caller that keeps what
      // it last saw of its files tells its own writes from new changes without a call per
      // path. Only what the watch's own grants reach is shown.
      ChangeInfo info;
      if (with_info) {
        info = [files = services_.files, scope](const std::string& real_path) -> json {
          Result<std::string> p = scope.check_path(real_path);
          if (!p.ok()) return nullptr;
          Result<FileInfo> i = files->stat(*p);
          if (!i.ok()) return nullptr;
          return FileInfoJson(*i);
        };
      }
      auto emit = [post, alive, send, real_root, shown_root, info](std::vector<FileChange> due) {
        post([alive, send, events = WatchEvents(due, real_root, shown_root, info)] {
          if (!*alive) return;
          for (const json& e : events) send(e);
        });
      };
      (*watch)->debouncer = std::make_unique<WatchDebouncer>(quiet, emit);
      WatchDebouncer* debouncer = (*watch)->debouncer.get();
      Result<std::unique_ptr<FileWatch>> w = watcher->Watch(
          real_root, recursive, [debouncer](FileChange c) { debouncer->Add(std::move(c)); });
      if (w.ok()) {
        (*watch)->watch = std::move(w.value());
      } else {
        started = Status(w.error());
      }
    }
    post([=, this] {
      if (life.expired()) return;
      if (!started.ok()) {
        watch->reset();
        return responder->reject(started.message());
      }
      auto box = std::make_shared<std::int64_t>(0);
      std::int64_t rid = services_.resources->Add([this, life, box] {
        if (!life.expired()) watches_.erase(*box);
      });
      *box = rid;
      watches_[rid] = std::move(*watch);
      responder->resolve(rid);
    });
  });
}

}  // namespace orvel
