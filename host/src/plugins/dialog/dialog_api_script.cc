#include "plugins/dialog/dialog_api_script.h"

namespace orvel {

// window.__HOST__.dialog:
//   message(text, { title, kind: 'info' | 'warning' | 'error', okLabel }) -> undefined once
//     the member closes the box (a string in place of the options is the title)
//   open({ directory, multiple, title, defaultPath }) -> the chosen path, a list of paths
//     with multiple, or null when cancelled
//   save({ defaultPath, title }) -> the chosen path, or null when cancelled
std::string_view dialog_api_script() {
  return R"js((() => {
  'use strict';
  const host = window.__HOST__;
  if (!host || host.dialog) return;
  const invoke = host.core.invoke;
  async function message(text, options = {}) {
    if (typeof options === 'string') options = { title: options };
    await invoke('dialog.message', { message: String(text), options });
  }
  const open = (options = {}) => invoke('dialog.open', { options });
  const save = (options = {}) => invoke('dialog.save', { options });
  Object.defineProperty(host, 'dialog', {
    value: Object.freeze({ message, open, save }),
    enumerable: true,
  });
})();
)js";
}

}  // namespace orvel
