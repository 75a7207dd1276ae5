#include "plugins/process/process_api_script.h"

namespace orvel {

// process.restart(): the program saves its state, ends and starts again.
std::string_view process_api_script() {
  return R"js((() => {
  'use strict';
  const host = window.__HOST__;
  if (!host || host.process) return;
  const invoke = host.core.invoke;
  const restart = () => invoke('process.restart');
  Object.defineProperty(host, 'process', { value: Object.freeze({ restart }), enumerable: true });
})();
)js";
}

}  // namespace orvel
