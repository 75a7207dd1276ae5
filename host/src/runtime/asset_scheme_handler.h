// The "app" scheme: serves the built-in files to the page origin app://localhost.
#pragma once

#include "platform/uri_scheme.h"
#include "runtime/asset_server.h"

namespace orvel {

class AssetSchemeHandler final : public UriSchemeHandler {
 public:
  explicit AssetSchemeHandler(const AssetServer& server) : server_(server) {}
  void handle(SchemeRequest request, SchemeResponder respond) override;

 private:
  const AssetServer& server_;
};

}  // namespace orvel
