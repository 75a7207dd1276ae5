#include "plugins/fs/watch_debouncer.h"

#include <algorithm>

namespace orvel {

void DebounceQueue::Add(const FileChange& change, std::int64_t now) {
  auto [it, added] = pending_.try_emplace(change.path, Pending{change.kind, now, next_order_});
  if (added) {
    ++next_order_;
  } else {
    it->second.kind = change.kind;
    it->second.last = now;
  }
}

std::vector<FileChange> DebounceQueue::TakeDue(std::int64_t now) {
  std::vector<std::pair<std::uint64_t, FileChange>> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->second.last >= delay_ms_) {
      due.push_back({it->second.order, FileChange{it->first, it->second.kind}});
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FileChange> out;
  out.reserve(due.size());
  for (auto& d : due) out.push_back(std::move(d.second));
  return out;
}

std::optional<std::int64_t> DebounceQueue::NextDue() const {
  std::optional<std::int64_t> next;
  for (const auto& [path, p] : pending_) {
    std::int64_t due = p.last + delay_ms_;
    if (!next || due < *next) next = due;
  }
  return next;
}

WatchDebouncer::WatchDebouncer(std::chrono::milliseconds delay, Emit emit)
    : emit_(std::move(emit)), queue_(delay.count()), thread_([this] { Run(); }) {}

WatchDebouncer::~WatchDebouncer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void WatchDebouncer::Add(FileChange change) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(mu_);
    first = queue_.empty();
    queue_.Add(change, Now());
  }
  // A change falls due no sooner than every change already waiting (the delay is the same
  // for all), so the thread, which wakes for the first of those, needs waking only when
  // nothing was waiting. Waking it for each change of a large batch (a folder filled by the
  // folder sync) had it look through the whole queue each time.
  if (first) wake_.notify_one();
}

std::int64_t WatchDebouncer::Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void WatchDebouncer::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    std::optional<std::int64_t> next = queue_.NextDue();
    if (!next) {
      wake_.wait(lock);
      continue;
    }
    std::int64_t now = Now();
    if (now < *next) {
      wake_.wait_for(lock, std::chrono::milliseconds(*next - now));
      continue;
    }
    std::vector<FileChange> due = queue_.TakeDue(now);
    if (due.empty()) continue;
    lock.unlock();
    emit_(std::move(due));
    lock.lock();
  }
}

}  // namespace orvel
