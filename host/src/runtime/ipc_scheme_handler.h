// The door through which page calls reach the host: POST ipc://localhost/<command> with the
// JSON arguments as the body, answered with the JSON result (status 200, application/json),
// a byte result (status 200, application/octet-stream, the raw bytes) or the refusal or
// error text (status 400). A call with a byte argument is
// POST ipc://localhost/<command>?bytes=<argument name>&args=<JSON of the other arguments>
// with the raw bytes as the body (the wire format is described in bridge_script.cc).
//
// Security: the caller is taken from the engine only. The request must carry an Origin
// header (the engine stamps it; script cannot forge it), and that origin must be exactly the
// origin of the top-level document the requesting view has committed, and the request must
// carry that document's page key (the Orvel-Page-Key header, which only the document's bridge
// can send). A frame of another origin inside the page, a sandboxed frame (Origin "null"), a
// frame of the page's own origin (blob: or srcdoc, which sends the top document's Origin but
// has no key) and requests without an Origin (plain loads such as <img src="ipc:...">) are
// refused before anything runs. The origin and the committed address then decide what the
// call may do (the permission gate).
#pragma once

#include "platform/uri_scheme.h"
#include "runtime/command_router.h"

namespace orvel {

inline constexpr char kIpcScheme[] = "ipc";

class IpcSchemeHandler final : public UriSchemeHandler {
 public:
  explicit IpcSchemeHandler(CommandRouter& router) : router_(router) {}
  void handle(SchemeRequest request, SchemeResponder respond) override;

 private:
  CommandRouter& router_;
};

}  // namespace orvel
