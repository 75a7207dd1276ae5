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
    out.push_back({{"name", e.name},
                   {"isDirectory", e.is_directory},
                   {"isFile", e.is_file},
                   {"isSymlink", e.is_symlink}});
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

Status RemovePath(const FileSystem& files, const std::string& path, bool recursive) {
  Result<FileInfo> info = files.link_stat(path);
  if (!info.ok()) return info.error();
  if (!info->is_directory) return files.remove_file(path);
  if (recursive) {
    Result<std::vector<DirEntry>> entries = files.read_dir(path);
    if (!entries.ok()) return entries.error();
    for (const DirEntry& e : *entries) {
      if (Status s = RemovePath(files, Join(path, e.name), true); !s.ok()) return s;
    }
  }
  return files.remove_directory(path);
}

}  // namespace orvel
