// The host's HTTPS client on libcurl: one worker thread per request, the system's
// certificate store unless a test build names its own authority.
#pragma once

#include <memory>
#include <string>

#include "platform/http_client.h"

namespace orvel {

// `ca_file`: a PEM file of the only authorities to trust, or empty for the system's store.
// Destroying the client stops the transfers still running and waits for their threads.
std::unique_ptr<HttpClient> make_curl_http_client(std::string ca_file = "");

}  // namespace orvel
