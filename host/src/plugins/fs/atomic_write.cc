#include "plugins/fs/atomic_write.h"

namespace orvel {
namespace {

std::string DirName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string TemporaryFilePrefix(std::string_view file_name) {
  return "." + std::string(file_name) + ".tmp-";
}

Status WriteFileAtomically(HostFiles& files, const std::string& path, std::string_view data) {
  std::optional<std::uint32_t> mode;
  if (Result<FileInfo> old = files.Stat(path); old.ok()) {
    if (old->is_directory) return MakeError("write " + path + ": is a folder");
    mode = old->mode & 07777;
  }
  const std::string dir = DirName(path);
  std::string temp;
  Result<std::unique_ptr<WritableFile>> file =
      files.CreateTempFile(dir, TemporaryFilePrefix(BaseName(path)), mode, &temp);
  if (!file.ok()) return MakeError("write " + path + ": " + file.error().message);

  auto fail = [&](const Status& s) {
    (void)(*file)->Close();
    (void)files.RemoveFile(temp);
    return MakeError("write " + path + ": " + s.message());
  };
  if (Status s = (*file)->Append(data); !s.ok()) return fail(s);
  if (Status s = (*file)->Sync(); !s.ok()) return fail(s);
  if (Status s = (*file)->Close(); !s.ok()) return fail(s);
  if (Status s = files.Rename(temp, path); !s.ok()) return fail(s);
  // The new content is in place. Flushing the folder makes the rename itself survive a
  // power cut; if that fails the file is still whole (old or new), so it is not an error.
  (void)files.SyncDir(dir);
  return {};
}

}  // namespace orvel
