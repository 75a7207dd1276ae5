/*
 * Provides the default FileSystem::open_for_read on top of the virtual read_file, so a read error
 * surfaces at the open and later reads come from memory.
 */
#include "platform/file_system.h"

#include <algorithm>
#include <cstring>

namespace orvel {
namespace {

// A file's content read whole beforehand, handed out piece by piece.
class ReadFileInMemory final : public ReadableFile {
 public:
  explicit ReadFileInMemory(std::string content) : content_(std::move(content)) {}
  std::uint64_t size() const override { return content_.size(); }
  Result<std::size_t> read(char* buffer, std::size_t count) override {
    // offset_ never passes the end, so the subtraction cannot wrap: 10 bytes read 4 at a time give
    // 4, 4, 2, then 0.
    std::size_t n = std::min(count, content_.size() - offset_);
    std::memcpy(buffer, content_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string content_;
  std::size_t offset_ = 0;
};

}  // namespace

Result<std::unique_ptr<ReadableFile>> FileSystem::open_for_read(const std::string& path) const {
  Result<std::string> content = read_file(path);
  if (!content.ok()) return content.error();
  return std::unique_ptr<ReadableFile>(std::make_unique<ReadFileInMemory>(std::move(*content)));
}

}  // namespace orvel
