// Replacing a file so that a failure at any point, a crash included, leaves either the old
// content or the new one, never a mix: the new content goes to a temporary file in the same
// folder, is synced, then renamed over the old one, and the folder is synced.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file_system.h"

namespace orvel {

// Writes `data` as the new content of `path` (its folder must exist). On failure the
// temporary file is removed and `path` is as it was. `mode`: permission bits of the new file.
Status write_file_atomically(const FileSystem& fs, const std::string& path, std::string_view data,
                             unsigned mode = 0600);

// The same without the folder's sync, for a caller that writes several files and syncs each
// of their folders once afterwards (and reports none of them written before): the new file is
// whole on the device before it takes the name, so a crash leaves either content, but the
// new name itself may not survive one until the folder has been synced.
Status replace_file_unsynced_folder(const FileSystem& fs, const std::string& path,
                                    std::string_view data, unsigned mode);

// A replacement of a file written piece by piece as its content arrives, with the same
// guarantee: the pieces go to a temporary file beside it, which takes the file's name only
// when commit() succeeds. Closed or dropped before that (a failed transfer, the page gone),
// the file is as it was and the temporary file is removed; a program killed meanwhile leaves
// the file as it was and the temporary file, hidden, beside it.
class FileReplacement final : public WritableFile {
 public:
  // `path`'s folder must exist. `mode`: permission bits of the new file.
  static Result<std::unique_ptr<FileReplacement>> Begin(const FileSystem& fs, std::string path,
                                                        unsigned mode);
  ~FileReplacement() override;

  Status append(std::string_view data) override;
  Status sync() override;
  // Gives up the new content: the temporary file is removed. Nothing after a commit.
  Status close() override;
  // Syncs the new content, moves it into place and syncs the folder. Once only; a failure
  // gives the new content up.
  Status commit();

 private:
  FileReplacement(const FileSystem& fs, std::string path, std::string temp,
                  std::unique_ptr<WritableFile> file);

  const FileSystem& fs_;
  std::string path_;
  std::string temp_;
  std::unique_ptr<WritableFile> file_;  // null once closed or committed
};

}  // namespace orvel
