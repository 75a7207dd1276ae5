#include "runtime/ipc_scheme_handler.h"

#include "base/url.h"
#include "base/utf8.h"
#include "runtime/bridge_script.h"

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

// Compares the page key without stopping at the first difference, so that the time an
// answer takes tells nothing about how much of a guessed key was right.
bool same_key(std::string_view sent, std::string_view expected) {
  if (sent.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    diff |= static_cast<unsigned char>(sent[i] ^ expected[i]);
  }
  return diff == 0;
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
  // A frame of the page's own origin passes the origin test; only the top document's bridge
  // holds its key. A document that has no key (one the window did not agree to show) can make
  // no call at all.
  const std::string* key = request.header(kPageKeyHeader);
  if (!top || *top != *origin || request.page_key.empty() || key == nullptr ||
      !same_key(*key, request.page_key)) {
    return "the request does not come from the top-level document";
  }
  return {};
}

// The value of `key` in a query string ("a=1&b=2"), still encoded; nothing when absent.
std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The query form encodes spaces as "+" nowhere: the bridge uses encodeURIComponent.
std::optional<nlohmann::json> parse_args(std::string_view text) {
  if (text.empty()) return nlohmann::json::object();
  nlohmann::json args = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded() || !args.is_object()) return std::nullopt;
  return args;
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
  call.caller = PageCaller{request.window_label, origin, request.top_level_uri, /*top_frame=*/true};
  // A call with a byte argument names it in the query and sends the bytes as the body; its
  // other arguments come as JSON in the query. Otherwise the body is the JSON arguments.
  std::optional<std::string_view> bytes_arg = query_value(url->query, "bytes");
  std::optional<nlohmann::json> args;
  if (bytes_arg) {
    call.bytes_arg = percent_decode(*bytes_arg);
    std::optional<std::string_view> json_args = query_value(url->query, "args");
    args = parse_args(json_args ? percent_decode(*json_args) : std::string());
    if (call.bytes_arg.empty() || !is_valid_utf8(call.bytes_arg) ||
        (args && args->contains(call.bytes_arg))) {
      answer(text_response(400, "Command " + name + ": the byte argument has no valid name"));
      return;
    }
    call.bytes = std::move(request.body);
  } else {
    args = parse_args(request.body);
  }
  if (!args) {
    answer(text_response(400, "Command " + name + ": the arguments are not a JSON object"));
    return;
  }
  call.args = std::move(*args);
  call.responder = CommandResponder(name, [answer](CommandResponder::Outcome outcome) {
    if (outcome.ok) {
      SchemeResponse r;
      r.content_type = outcome.bytes ? "application/octet-stream" : "application/json";
      r.headers.emplace_back("Cache-Control", "no-store");
      r.body = std::move(outcome.payload);
      r.body_file = std::move(outcome.file);
      answer(std::move(r));
    } else {
      answer(text_response(400, std::move(outcome.payload)));
    }
  });
  router_.dispatch(std::move(call));
}

}  // namespace orvel
