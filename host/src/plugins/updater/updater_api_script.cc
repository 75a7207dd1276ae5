#include "plugins/updater/updater_api_script.h"

namespace orvel {

// updater.check() and updater.downloadAndInstall(rid, onEvent): the same calls the page can
// make by name through invoke; onEvent is a core.Channel for the progress messages.
std::string_view updater_api_script() {
  return R"js((() => {
  'use strict';
  const host = window.__HOST__;
  if (!host || host.updater) return;
  const invoke = host.core.invoke;
  const check = () => invoke('updater.check');
  const downloadAndInstall = (rid, onEvent) =>
    invoke('updater.downloadAndInstall', { rid, onEvent });
  Object.defineProperty(host, 'updater', {
    value: Object.freeze({ check, downloadAndInstall }),
    enumerable: true,
  });
})();
)js";
}

}  // namespace orvel
