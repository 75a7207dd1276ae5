// Host-side objects that a page holds by number (a running watch, an open file): the page's
// resources.close ends any of them by that number, whichever plug-in made it. Numbers are
// never reused during a run.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

namespace orvel {

class ResourceTable {
 public:
  // Keeps a resource; `close` ends it (once). Returns its number, from 1 up.
  std::int64_t Add(std::function<void()> close);
  // Ends the resource and forgets it; false when there is none of that number.
  bool Close(std::int64_t rid);
  bool Contains(std::int64_t rid) const { return closers_.count(rid) > 0; }

 private:
  std::int64_t next_ = 1;
  std::map<std::int64_t, std::function<void()>> closers_;
};

}  // namespace orvel
