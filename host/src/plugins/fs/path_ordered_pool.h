// A few background threads for file work that must keep the page's order only where it
// matters: a task waits for every task posted before it on the same path, or on a path above
// or below it (a folder and what it holds), and runs beside the others. Two writes of one
// file, a folder made and a file written into it, a file's pieces: one after the other. Writes
// of different files in one folder: at the same time, each waiting for its own disk sync.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvel {

// Whether the tasks of two paths must keep their order: the same path, or one a folder on the
// way to the other. Paths are compared as written ("/a/b" is above "/a/b/c", not "/a/bc").
bool PathsOverlap(const std::string& a, const std::string& b);

class PathOrderedPool {
 public:
  explicit PathOrderedPool(std::size_t threads);
  PathOrderedPool(const PathOrderedPool&) = delete;
  PathOrderedPool& operator=(const PathOrderedPool&) = delete;
  // Runs what is still queued, then ends the threads.
  ~PathOrderedPool();

  // Any thread. The threads start with the first tasks.
  void post(std::string path, std::function<void()> task);
  // Waits until every task posted so far has run.
  void drain();

 private:
  struct Task {
    std::string path;
    std::function<void()> run;
  };
  void loop();
  // The first queued task that overlaps neither a running task nor a task queued before it,
  // or the queue's end. mu_ held.
  std::deque<Task>::iterator next_ready();

  const std::size_t threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queued_;
  std::vector<std::string> running_;  // the paths of the tasks being run
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace orvel
