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

Result<nlohmann::json> ReadDirEntries(HostFiles& files, const std::string& dir) {
  Result<std::vector<DirEntry>> entries = files.ReadDir(dir);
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

Status MakeDir(HostFiles& files, const std::string& path, bool recursive) {
  if (!recursive) return files.CreateDir(path);
  // From the root down: each missing folder is created, each existing part must be one.
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty()) continue;
    Result<FileInfo> info = files.Stat(part);
    if (info.ok()) {
      if (!info->is_directory) return MakeError("create folder " + path + ": " + part + " is not a folder");
      continue;
    }
    if (Status s = files.CreateDir(part); !s.ok()) {
      // Made by someone else in the meantime: fine, as long as it is a folder.
      Result<FileInfo> again = files.Stat(part);
      if (!again.ok() || !again->is_directory) return s;
    }
  }
  return {};
}

Status RemovePath(HostFiles& files, const std::string& path, bool recursive) {
  Result<FileInfo> info = files.LinkStat(path);
  if (!info.ok()) return MakeError("remove " + path + ": " + info.error().message);
  if (!info->is_directory) return files.RemoveFile(path);
  if (recursive) {
    Result<std::vector<DirEntry>> entries = files.ReadDir(path);
    if (!entries.ok()) return entries.error();
    for (const DirEntry& e : *entries) {
      if (Status s = RemovePath(files, Join(path, e.name), true); !s.ok()) return s;
    }
  }
  return files.RemoveDir(path);
}

}  // namespace orvel
