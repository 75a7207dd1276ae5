// The host's HTTPS client on libcurl: one worker thread per request, the system's
// certificate store unless a test build names its own authority.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/http_client.h"

namespace orvel {

// `ca_file`: a PEM file of the only authorities to trust, or empty for the system's store.
// With `pool` threads, the requests wait their turn for one of them, and each thread keeps its
// connections open for its next request (many small downloads from one server); without, each
// request has a thread of its own. Destroying the client stops the transfers still running
// and waits for their threads.
std::unique_ptr<HttpClient> make_curl_http_client(std::string ca_file = "", std::size_t pool = 0);

}  // namespace orvel
