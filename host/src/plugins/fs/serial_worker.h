// One worker thread that runs tasks in the order they were posted: the fs plug-in's file
// work, kept off the main thread and answered in the order the page asked.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orvel {

class SerialWorker {
 public:
  SerialWorker();
  // Runs the tasks still queued, then joins the thread: a write the page was promised is
  // finished even when the program is closing.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void Post(std::function<void()> task);

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orvel
