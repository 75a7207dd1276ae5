/*
 * Collects the page-API script sources into one list, in the order written here; an empty source
 * gets no entry.
 */
#include "config/page_api_scripts.h"

#include "plugins/dialog/dialog_api_script.h"
#include "plugins/fs/fs_api_script.h"
#include "plugins/notification/notification_api_script.h"
#include "plugins/process/process_api_script.h"
#include "plugins/shell/shell_api_script.h"
#include "plugins/store/store_api_script.h"
#include "plugins/updater/updater_api_script.h"
#include "plugins/window_state/window_state_api_script.h"
#include "runtime/core_api_script.h"

namespace orvel {

std::vector<PageScript> page_api_scripts() {
  std::vector<PageScript> out;
  // The core script stands first because the plug-in scripts add their namespaces only when
  // window.__HOST__ exists. A new plug-in script belongs somewhere after it.
  for (std::string_view source :
       {core_api_script(), dialog_api_script(), fs_api_script(), notification_api_script(),
        process_api_script(), shell_api_script(), store_api_script(), updater_api_script(),
        window_state_api_script()}) {
    // Top-level document only: frames inside the page reach no host operation.
    if (!source.empty()) out.push_back({std::string(source), /*top_frame_only=*/true});
  }
  return out;
}

}  // namespace orvel
