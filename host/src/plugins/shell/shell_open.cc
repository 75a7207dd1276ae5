#include <regex>

#include "plugins/shell/shell_plugin.h"

namespace orvel {

Status ShellPlugin::open_address(const std::string& url) {
  bool allowed = false;
  try {
    allowed = std::regex_search(url, std::regex(settings_.open_pattern, std::regex::ECMAScript));
  } catch (const std::regex_error&) {
    allowed = false;  // a pattern that does not compile opens nothing
  }
  if (!allowed) return MakeError("the address is not one the program opens: " + url);
  return opener_->open(url);
}

void ShellPlugin::open(CommandRequest& request) {
  auto path = request.args.find("path");
  if (path == request.args.end() || !path->is_string()) {
    request.responder.reject("shell.open: path must be a string");
    return;
  }
  if (Status s = open_address(path->get_ref<const std::string&>()); !s.ok()) {
    request.responder.reject("shell.open: " + s.message());
    return;
  }
  request.responder.resolve(nullptr);
}

// Installed once the document is interactive. A click is followed from its target up to the
// nearest link (the walk stops at the first one); a link with target "_blank" whose address
// starts with http://, https://, mailto: or tel: is opened by the host and the click's default
// action is prevented. Every other click behaves as in a browser.
std::string_view link_opening_script() {
  return R"js((() => {
  'use strict';
  const internals = window.__HOST_INTERNALS__;
  if (!internals) return;
  const invoke = internals.invoke;
  const schemes = ['http://', 'https://', 'mailto:', 'tel:'];
  const install = () => {
    if (!document.body) return;
    document.body.addEventListener('click', (event) => {
      let target = event.target;
      while (target) {
        if (typeof target.matches === 'function' && target.matches('a')) {
          const href = typeof target.href === 'string' ? target.href : '';
          if (href && schemes.some((s) => href.startsWith(s)) && target.target === '_blank') {
            invoke('shell.open', { path: href }).catch((err) => console.warn('[shell]', err));
            event.preventDefault();
          }
          break;
        }
        target = target.parentElement;
      }
    });
  };
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', install, { once: true });
  } else {
    install();
  }
})();
)js";
}

}  // namespace orvel
