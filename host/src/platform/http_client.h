// HTTPS requests of the host itself (the update check and download), made off the main
// thread. The page's own requests never come here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace orvel {

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Off: a redirect is answered as it is (its status), never followed.
  bool follow_redirects = true;
};

struct HttpResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // absent when the server sent none
};

// What a request reports, in this order, all on the one worker thread of that request:
// head() once the final response's status is known (after redirects), body() per received
// piece (the client may join what the network delivers in quick succession), then done()
// exactly once. Returning false from head() or body() ends the transfer;
// done() then reports success, since the receiver chose to stop.
class HttpResponseSink {
 public:
  virtual ~HttpResponseSink() = default;
  virtual bool head(const HttpResponseHead& head) = 0;
  virtual bool body(std::string_view piece) = 0;
  // `outcome`: a network or TLS error (its text), or success.
  virtual void done(Status outcome) = 0;
  // Asked now and then while the transfer waits for the network (any thread of the client):
  // false ends it, as returning false from body() would.
  virtual bool wanted() const { return true; }
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends GET `request` (its headers include the user agent). Only http and https addresses are
  // followed, and a redirect never leaves https for http. Any thread; the sink is called on a
  // worker.
  virtual void get(HttpRequest request, std::shared_ptr<HttpResponseSink> sink) = 0;
};

}  // namespace orvel
