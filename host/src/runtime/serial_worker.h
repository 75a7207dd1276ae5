// One background thread that runs tasks one after another, in the order posted: file work of
// a plug-in that must stay in order (two saves of one store) and off the main thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orvel {

class SerialWorker {
 public:
  SerialWorker() = default;
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;
  // Runs what is still queued, then ends the thread.
  ~SerialWorker();

  // Any thread. The thread starts with the first task.
  void post(std::function<void()> task);
  // Waits until every task posted so far has run.
  void drain();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool running_ = false;  // a task is being run
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace orvel
