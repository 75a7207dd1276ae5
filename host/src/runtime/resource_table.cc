#include "runtime/resource_table.h"

namespace orvel {

std::int64_t ResourceTable::Add(std::function<void()> close) {
  std::int64_t rid = next_++;
  closers_.emplace(rid, std::move(close));
  return rid;
}

bool ResourceTable::Close(std::int64_t rid) {
  auto it = closers_.find(rid);
  if (it == closers_.end()) return false;
  // Forgotten first: a closer that closes other resources must not find itself again.
  std::function<void()> close = std::move(it->second);
  closers_.erase(it);
  if (close) close();
  return true;
}

}  // namespace orvel
