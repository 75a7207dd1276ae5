/*
 * Replaces a file by writing a temporary one beside it and renaming that over the target. The
 * order matters: append, sync, close, rename, then sync the folder; with the data synced before
 * the rename, a crash does not leave the target's name on content that was never written out. The
 * free functions do this for data held in memory, FileReplacement for data that arrives in pieces,
 * where a non-null file_ means the replacement is still open. A failure before the rename leaves
 * the target as it was.
 */
#include "platform/atomic_write.h"

#include <random>

namespace orvel {
namespace {

// A hidden name beside the file (".name.<random>.tmp"): folder listings and the page's folder
// sync, which skip hidden names, leave it alone while it exists.
std::string temporary_name(const std::string& path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string suffix;
  for (int i = 0; i < 12; ++i) suffix += kHex[random() % 16];
  std::size_t slash = path.rfind('/');
  std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  // Staying in the target's folder lets the rename work within one file system. "/a/b.txt" gives
  // "/a/.b.txt.", 12 hex digits and ".tmp".
  return path.substr(0, name) + "." + path.substr(name) + "." + suffix + ".tmp";
}

std::string folder_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/x" the cut would leave empty text, so the root is named outright.
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Success means the new content is in place but the folder entry is not yet synced;
// write_file_atomically adds that step.
Status replace_file_unsynced_folder(const FileSystem& fs, const std::string& path,
                                    std::string_view data, unsigned mode) {
  const std::string temp = temporary_name(path);
  Result<std::unique_ptr<WritableFile>> file = fs.create_new_file(temp, mode);
  if (!file.ok()) return MakeError("write " + path + ": " + file.error().message);
  auto fail = [&](const Status& s) {
    (void)(*file)->close();
    (void)fs.remove_file(temp);
    return Status(MakeError("write " + path + ": " + s.message()));
  };
  if (Status s = (*file)->append(data); !s.ok()) return fail(s);
  if (Status s = (*file)->sync(); !s.ok()) return fail(s);
  // close() has already been tried at this point, so this branch does not use fail, which would
  // call it a second time.
  if (Status s = (*file)->close(); !s.ok()) {
    (void)fs.remove_file(temp);
    return MakeError("write " + path + ": " + s.message());
  }
  if (Status s = fs.rename(temp, path); !s.ok()) {
    (void)fs.remove_file(temp);
    return MakeError("write " + path + ": " + s.message());
  }
  return {};
}

Status write_file_atomically(const FileSystem& fs, const std::string& path, std::string_view data,
                             unsigned mode) {
  if (Status s = replace_file_unsynced_folder(fs, path, data, mode); !s.ok()) return s;
  // The new content is in place; without the folder's sync a crash could still bring the
  // old name back, so its failure is reported.
  if (Status s = fs.sync_directory(folder_of(path)); !s.ok()) {
    return MakeError("write " + path + ": " + s.message());
  }
  return {};
}

Result<std::unique_ptr<FileReplacement>> FileReplacement::Begin(const FileSystem& fs,
                                                                std::string path, unsigned mode) {
  std::string temp = temporary_name(path);
  Result<std::unique_ptr<WritableFile>> file = fs.create_new_file(temp, mode);
  if (!file.ok()) return MakeError("write " + path + ": " + file.error().message);
  return std::unique_ptr<FileReplacement>(
      new FileReplacement(fs, std::move(path), std::move(temp), std::move(*file)));
}

FileReplacement::FileReplacement(const FileSystem& fs, std::string path, std::string temp,
                                 std::unique_ptr<WritableFile> file)
    : fs_(fs), path_(std::move(path)), temp_(std::move(temp)), file_(std::move(file)) {}

// A replacement dropped without commit() is abandoned and its temporary file removed. After
// commit() file_ is null and this does nothing.
FileReplacement::~FileReplacement() { (void)close(); }

Status FileReplacement::append(std::string_view data) {
  if (!file_) return MakeError("write " + path_ + ": the file is closed");
  if (Status s = file_->append(data); !s.ok())
    return MakeError("write " + path_ + ": " + s.message());
  return {};
}

Status FileReplacement::sync() {
  if (!file_) return MakeError("write " + path_ + ": the file is closed");
  return file_->sync();
}

Status FileReplacement::close() {
  if (!file_) return {};
  (void)file_->close();
  file_.reset();
  (void)fs_.remove_file(temp_);
  return {};
}

Status FileReplacement::commit() {
  if (!file_) return MakeError("write " + path_ + ": the file is closed");
  auto fail = [&](const Status& s) {
    file_.reset();  // closes what is still open
    (void)fs_.remove_file(temp_);
    return Status(MakeError("write " + path_ + ": " + s.message()));
  };
  if (Status s = file_->sync(); !s.ok()) return fail(s);
  if (Status s = file_->close(); !s.ok()) return fail(s);
  if (Status s = fs_.rename(temp_, path_); !s.ok()) return fail(s);
  // The temporary name no longer exists and the target holds the new content. Clearing file_
  // before the folder sync means that, even if the sync fails, the destructor has nothing to
  // remove and a later append() is refused.
  file_.reset();
  if (Status s = fs_.sync_directory(folder_of(path_)); !s.ok()) {
    return MakeError("write " + path_ + ": " + s.message());
  }
  return {};
}

}  // namespace orvel
