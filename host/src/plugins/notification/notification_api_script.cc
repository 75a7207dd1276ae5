#include "plugins/notification/notification_api_script.h"

namespace orvel {

// notification.sendNotification(options | title): shows a desktop notification (the promise
// is for callers that want to log a failure). isPermissionGranted and requestPermission ask
// the host, as the page's Notification replacement does.
std::string_view notification_api_script() {
  return R"js((() => {
  'use strict';
  const host = window.__HOST__;
  if (!host || host.notification) return;
  const invoke = host.core.invoke;
  const sendNotification = (options) =>
    invoke('notification.notify', {
      options: typeof options === 'string' ? { title: options } : Object.assign({}, options),
    });
  const isPermissionGranted = () => invoke('notification.isPermissionGranted');
  const requestPermission = () => invoke('notification.requestPermission');
  Object.defineProperty(host, 'notification', {
    value: Object.freeze({ sendNotification, isPermissionGranted, requestPermission }),
    enumerable: true,
  });
})();
)js";
}

}  // namespace orvel
