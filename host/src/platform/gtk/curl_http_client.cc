#include "platform/gtk/curl_http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace orvel {
namespace {

constexpr long kBufferBytes = 256 * 1024;
// What the network hands over comes in pieces of a TLS record (16 KiB) at most. They are
// joined into one piece until it is this large or this old, so that a fast download does not
// cost the receiver (and the page its progress goes to) one message per record, and a slow
// one still reports several times a second.
constexpr std::size_t kPieceBytes = 1024 * 1024;
constexpr auto kPieceAge = std::chrono::milliseconds(50);
constexpr long kConnectTimeoutSeconds = 30;
// A transfer that moves less than this for this long is given up.
constexpr long kLowSpeedBytes = 1;
constexpr long kLowSpeedSeconds = 60;

struct Transfer {
  CURL* curl = nullptr;
  std::shared_ptr<HttpResponseSink> sink;
  std::atomic<bool>* stopping = nullptr;
  bool head_sent = false;
  bool stopped_by_sink = false;
  std::string piece;
  std::chrono::steady_clock::time_point piece_started;

  // Hands the joined piece to the sink; false when it (or an earlier step) stopped.
  bool flush() {
    if (stopped_by_sink) return false;
    if (piece.empty()) return true;
    bool go_on = sink->body(piece);
    piece.clear();
    if (!go_on) stopped_by_sink = true;
    return go_on;
  }

  // The head of the response the body belongs to: the last one after any redirects.
  bool send_head() {
    if (head_sent) return true;
    head_sent = true;
    HttpResponseHead head;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      head.content_length = static_cast<std::uint64_t>(length);
    }
    if (!sink->head(head)) {
      stopped_by_sink = true;
      return false;
    }
    return true;
  }
};

size_t write_cb(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->stopping->load() || !t->send_head()) return 0;
  if (t->piece.empty()) t->piece_started = std::chrono::steady_clock::now();
  t->piece.append(data, n);
  if (t->piece.size() >= kPieceBytes && !t->flush()) return 0;
  return n;
}

// Called by curl between reads, and at least once a second while waiting.
int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stopping->load()) return 1;
  if (!t->sink->wanted()) {
    t->stopped_by_sink = true;
    return 1;
  }
  if (!t->piece.empty() && std::chrono::steady_clock::now() - t->piece_started >= kPieceAge &&
      !t->flush()) {
    return 1;
  }
  return 0;
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(std::string ca_file, std::size_t pool)
      : ca_file_(std::move(ca_file)), pool_size_(pool) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
  ~CurlHttpClient() override {
    stopping_ = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_cv_.notify_all();
    }
    for (std::thread& t : pool_) t.join();
    std::list<Worker> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(threads_);
    }
    for (Worker& t : threads) t.thread.join();
  }

  void get(HttpRequest request, std::shared_ptr<HttpResponseSink> sink) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (pool_size_ > 0) {
      // The pool starts with the first request: a program that downloads nothing keeps no
      // threads for it, and a start-up that cannot make threads fails on its own first.
      while (pool_.size() < pool_size_) pool_.emplace_back([this] { serve(); });
      queue_.push_back({std::move(request), std::move(sink)});
      queue_cv_.notify_one();
      return;
    }
    // The threads of transfers that have ended are joined here, so that a client making many
    // requests over a long run keeps only the threads of those still running.
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->ended->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(
        {std::thread([this, ended, request = std::move(request), sink = std::move(sink)] {
           run(request, sink);
           ended->store(true);
         }),
         ended});
  }

 private:
  // A pool thread: takes the requests in the order asked, one after the other, on one handle
  // whose connections stay open for the next request to the same server.
  void serve() {
    CURL* curl = curl_easy_init();
    for (;;) {
      Queued next;
      {
        std::unique_lock<std::mutex> lock(mu_);
        queue_cv_.wait(lock, [this] { return stopping_.load() || !queue_.empty(); });
        if (stopping_.load()) break;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      if (curl != nullptr) curl_easy_reset(curl);
      run(next.request, next.sink, curl);
    }
    if (curl != nullptr) curl_easy_cleanup(curl);
    // What was still waiting is told, so that no receiver waits for ever.
    std::lock_guard<std::mutex> lock(mu_);
    for (Queued& q : queue_) q.sink->done(MakeError("the HTTP client stopped"));
    queue_.clear();
  }

  // One transfer, on `reused` (left open for the next) or on a handle of its own.
  void run(const HttpRequest& request, const std::shared_ptr<HttpResponseSink>& sink,
           CURL* reused = nullptr) {
    CURL* curl = reused != nullptr ? reused : curl_easy_init();
    if (curl == nullptr) {
      sink->done(MakeError("the HTTP client could not be started"));
      return;
    }
    Transfer t;
    t.curl = curl;
    t.sink = sink;
    t.stopping = &stopping_;
    char error[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kBufferBytes);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress_cb);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (!ca_file_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());

    CURLcode code = curl_easy_perform(curl);
    // What arrived before the end (or before a network error) is the receiver's too.
    if (code == CURLE_OK || !t.stopped_by_sink) t.flush();
    Status outcome;
    if (t.stopped_by_sink) {
      // The receiver ended it: not a network error.
    } else if (code != CURLE_OK) {
      outcome = MakeError(error[0] != '\0' ? std::string(error) : curl_easy_strerror(code));
    } else if (!t.send_head()) {
      // A response without a body (204): its head alone.
    }
    curl_slist_free_all(headers);
    if (reused == nullptr) curl_easy_cleanup(curl);
    sink->done(outcome);
  }

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  struct Queued {
    HttpRequest request;
    std::shared_ptr<HttpResponseSink> sink;
  };

  std::string ca_file_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::list<Worker> threads_;
  std::deque<Queued> queue_;
  std::condition_variable queue_cv_;
  std::size_t pool_size_;
  std::vector<std::thread> pool_;  // started by the first request
};

}  // namespace

std::unique_ptr<HttpClient> make_curl_http_client(std::string ca_file, std::size_t pool) {
  return std::make_unique<CurlHttpClient>(std::move(ca_file), pool);
}

}  // namespace orvel
