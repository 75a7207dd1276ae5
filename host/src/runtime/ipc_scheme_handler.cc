#include "runtime/ipc_scheme_handler.h"

#include "base/url.h"
#include "base/utf8.h"

namespace orvel {
namespace {

SchemeResponse text_response(int status, std::string text) {
  SchemeResponse r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = std::move(text);
  return r;
}

// Why a request cannot be trusted to come from the top-level document, or empty.
std::string refusal(const SchemeRequest& request) {
  if (request.method != "POST") return "page calls must be POST requests";
  const std::string* origin = request.header("Origin");
  if (origin == nullptr || origin->empty() || *origin == "null") {
    return "the request carries no page origin";
  }
  if (request.window_label.empty() || request.top_level_uri.empty()) {
    return "the request comes from no known window";
  }
  std::optional<std::string> top = origin_of(request.top_level_uri);
  if (!top || *top != *origin) return "the request does not come from the top-level document";
  return {};
}

}  // namespace

void IpcSchemeHandler::handle(SchemeRequest request, SchemeResponder respond) {
  if (std::string why = refusal(request); !why.empty()) {
    respond(text_response(403, "Refused: " + why));
    return;
  }
  const std::string origin = *request.header("Origin");
  // Every answer from here on is for that page, which may read it.
  auto answer = [respond, origin](SchemeResponse r) {
    r.headers.emplace_back("Access-Control-Allow-Origin", origin);
    r.headers.emplace_back("Vary", "Origin");
    respond(std::move(r));
  };

  std::optional<UrlParts> url = split_url(request.uri);
  std::string name;
  if (url && url->host == "localhost" && url->path.size() > 1 &&
      url->path.find('/', 1) == std::string::npos) {
    name = percent_decode(std::string_view(url->path).substr(1));
  }
  if (name.empty() || !is_valid_utf8(name)) {
    answer(text_response(400, "Refused: the request names no command"));
    return;
  }

  CommandRequest call;
  call.name = name;
  call.caller = PageCaller{request.window_label, origin, request.top_level_uri};
  if (!request.body.empty()) {
    call.args = nlohmann::json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (call.args.is_discarded() || !call.args.is_object()) {
      answer(text_response(400, "Command " + name + ": the arguments are not a JSON object"));
      return;
    }
  }
  call.responder = CommandResponder(name, [answer](CommandResponder::Outcome outcome) {
    if (outcome.ok) {
      SchemeResponse r;
      r.content_type = "application/json";
      r.headers.emplace_back("Cache-Control", "no-store");
      r.body = std::move(outcome.payload);
      answer(std::move(r));
    } else {
      answer(text_response(400, std::move(outcome.payload)));
    }
  });
  router_.dispatch(std::move(call));
}

}  // namespace orvel
