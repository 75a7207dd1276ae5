#include "plugins/fs/path_ordered_pool.h"

#include <algorithm>

namespace orvel {
namespace {

// How far into the queue a free thread looks for a task it may run: beyond it, tasks wait
// for the ones before them, so that a long queue on one path costs no long search each time.
constexpr std::size_t kLookAhead = 64;

// `outer` is a folder on the way to `inner`.
bool Above(const std::string& outer, const std::string& inner) {
  if (outer.size() >= inner.size() || inner.compare(0, outer.size(), outer) != 0) return false;
  return outer.back() == '/' || inner[outer.size()] == '/';
}

}  // namespace

bool PathsOverlap(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return true;  // no path: in order with everything
  return a == b || Above(a, b) || Above(b, a);
}

PathOrderedPool::PathOrderedPool(std::size_t threads)
    : threads_(std::max<std::size_t>(threads, 1)) {}

PathOrderedPool::~PathOrderedPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void PathOrderedPool::post(std::string path, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queued_.push_back({std::move(path), std::move(task)});
    // One more thread while every thread has work: they are started as the work needs them.
    if (workers_.size() < threads_ && queued_.size() + running_.size() > workers_.size()) {
      workers_.emplace_back([this] { loop(); });
    }
  }
  cv_.notify_all();
}

void PathOrderedPool::drain() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return queued_.empty() && running_.empty(); });
}

std::deque<PathOrderedPool::Task>::iterator PathOrderedPool::next_ready() {
  std::size_t limit = std::min(queued_.size(), kLookAhead);
  for (std::size_t i = 0; i < limit; ++i) {
    const std::string& path = queued_[i].path;
    bool blocked = std::any_of(running_.begin(), running_.end(),
                               [&](const std::string& r) { return PathsOverlap(r, path); });
    for (std::size_t j = 0; !blocked && j < i; ++j) blocked = PathsOverlap(queued_[j].path, path);
    if (!blocked) return queued_.begin() + static_cast<std::ptrdiff_t>(i);
  }
  return queued_.end();
}

void PathOrderedPool::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    auto it = queued_.end();
    cv_.wait(lock, [&] {
      it = next_ready();
      return it != queued_.end() || (stop_ && queued_.empty());
    });
    if (it == queued_.end()) return;  // stopping, nothing left
    Task task = std::move(*it);
    queued_.erase(it);
    running_.push_back(task.path);
    lock.unlock();
    task.run();
    task.run = nullptr;  // what the task holds goes before the next one is taken
    lock.lock();
    running_.erase(std::find(running_.begin(), running_.end(), task.path));
    cv_.notify_all();
  }
}

}  // namespace orvel
