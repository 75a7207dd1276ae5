#include "plugins/fs/fs_operations.h"

#include <vector>

namespace orvel {
namespace {

nlohmann::json TimeJson(const std::optional<std::int64_t>& ms) {
  if (!ms) return nullptr;
  return *ms;
}

std::string Join(const std::string& dir, const std::string& name) {
  return (dir == "/" ? "" : dir) + "/" + name;
}

}  // namespace

Result<nlohmann::json> ReadDirEntries(const FileSystem& files, const std::string& dir) {
  Result<std::vector<DirEntry>> entries = files.read_dir(dir);
  if (!entries.ok()) return entries.error();
  nlohmann::json out = nlohmann::json::array();
  for (const DirEntry& e : *entries) {
    nlohmann::json entry = {{"name", e.name},
                            {"isDirectory", e.is_directory},
                            {"isFile", e.is_file},
                            {"isSymlink", e.is_symlink}};
    // The size and time as a stat of the entry gives them (a link's are its target's), so
    // that a caller walking a large tree needs no call of its own per entry. An entry that
    // cannot be looked at (gone meanwhile, a broken link) has neither.
    if (Result<FileInfo> info = files.stat(Join(dir, e.name)); info.ok()) {
      entry["size"] = info->size;
      entry["mtime"] = TimeJson(info->mtime_ms);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

nlohmann::json FileInfoJson(const FileInfo& info) {
  return {{"isFile", info.is_file},
          {"isDirectory", info.is_directory},
          {"isSymlink", info.is_symlink},
          {"size", info.size},
          {"mtime", TimeJson(info.mtime_ms)},
          {"atime", TimeJson(info.atime_ms)},
          {"birthtime", TimeJson(info.birthtime_ms)},
          {"readonly", info.readonly},
          {"mode", info.mode},
          {"dev", info.dev},
          {"ino", info.ino},
          {"nlink", info.nlink},
          {"uid", info.uid},
          {"gid", info.gid}};
}

Status MakeDir(const FileSystem& files, const std::string& path, bool recursive) {
  return recursive ? files.create_directories(path, 0777) : files.create_directory(path, 0777);
}

Status RemovePath(const FileSystem& files, const std::string& path, bool recursive,
                  const EntryCheck& may_remove) {
  Result<FileInfo> info = files.link_stat(path);
  if (!info.ok()) return info.error();
  if (!info->is_directory) return files.remove_file(path);
  if (!recursive) return files.remove_directory(path);
  // Children before their folder, so that the list is also the order of deletion.
  struct Entry {
    std::string path;
    bool folder;
  };
  std::vector<Entry> doomed;
  std::vector<std::pair<std::string, bool>> stack = {{path, false}};
  while (!stack.empty()) {
    auto [dir, listed] = stack.back();
    if (listed) {
      stack.pop_back();
      doomed.push_back({dir, true});
      continue;
    }
    stack.back().second = true;
    Result<std::vector<DirEntry>> entries = files.read_dir(dir);
    if (!entries.ok()) return entries.error();
    for (const DirEntry& e : *entries) {
      std::string child = Join(dir, e.name);
      if (Status s = may_remove(child); !s.ok()) return s;
      // The entry's own kind, never its target's: a link to a folder is removed as a link.
      Result<FileInfo> kind = files.link_stat(child);
      if (!kind.ok()) return kind.error();
      if (kind->is_directory) {
        stack.push_back({child, false});
      } else {
        doomed.push_back({child, false});
      }
    }
  }
  for (const Entry& e : doomed) {
    Status s = e.folder ? files.remove_directory(e.path) : files.remove_file(e.path);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

}  // namespace orvel
