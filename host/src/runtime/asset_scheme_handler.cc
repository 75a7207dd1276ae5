/*
 * Answers a page's asset request by checking its URL and asking the asset server for the path.
 * Each way through hands respond one response, exactly once: a 404, a 500 with the server's error
 * text, or the file.
 */
#include "runtime/asset_scheme_handler.h"

#include "base/url.h"
#include "runtime/page_origin.h"

namespace orvel {

void AssetSchemeHandler::handle(SchemeRequest request, SchemeResponder respond) {
  SchemeResponse response;
  // Only the one page origin is served; app://anything-else is not ours.
  std::optional<UrlParts> url = split_url(request.uri);
  if (!url || url->host != kAppHost || !url->port.empty()) {
    response.status = 404;
    response.content_type = "text/plain";
    response.body = "not found";
    respond(std::move(response));
    return;
  }
  // A path with no file of its own falls back to the start page, so it does not end in a 404.
  Result<AssetFile> file = server_.get_file(url->path);
  if (!file.ok()) {
    response.status = 500;
    response.content_type = "text/plain";
    response.body = file.error().message;
    respond(std::move(response));
    return;
  }
  response.content_type = std::move(file->content_type);
  response.headers = std::move(file->headers);
  response.body = std::move(file->bytes);
  respond(std::move(response));
}

}  // namespace orvel
