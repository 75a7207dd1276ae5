/*
 * Answers the page's notification calls and supplies the script that replaces window.Notification.
 * The two permission operations are answered at once with fixed refusals, while notify checks its
 * options, hands them to the notifier and is answered later through the main thread. The script's
 * constructor comes back in through that same notify operation.
 */
#include "plugins/notification/notification_plugin.h"

#include "runtime/app.h"

namespace orvel {

Status NotificationPlugin::initialize(App& app) {
  // Must run before the first notify, which posts its answer through this pointer.
  app_ = &app;
  return {};
}

std::vector<PageScript> NotificationPlugin::page_scripts() const {
  return {{std::string(notification_page_script()), /*top_frame_only=*/true}};
}

// True means the request has been answered or will be; false leaves an unknown operation's request
// untouched.
bool NotificationPlugin::handle_operation(std::string_view operation, CommandRequest& request,
                                          const CommandScope&) {
  if (operation == "isPermissionGranted") {
    // The page script turns this false into "denied"; a null would read as "default".
    request.responder.resolve(false);
    return true;
  }
  if (operation == "requestPermission") {
    request.responder.resolve("denied");
    return true;
  }
  if (operation != "notify") return false;

  auto options = request.args.find("options");
  if (options == request.args.end() || !options->is_object()) {
    request.responder.reject("notification.notify: options must be an object");
    return true;
  }
  auto title = options->find("title");
  if (title == options->end() || !title->is_string()) {
    request.responder.reject("notification.notify: options.title must be a string");
    return true;
  }
  DesktopNotification n;
  n.title = title->get<std::string>();
  // A body that is not a string is left out, not refused: {title: "A", body: 5} still shows "A".
  if (auto body = options->find("body"); body != options->end() && body->is_string()) {
    n.body = body->get<std::string>();
  }
  // The callback and the task it posts share the responder. It has been moved out of the request,
  // so nothing below may answer through request.responder.
  auto answer = std::make_shared<CommandResponder>(std::move(request.responder));
  // The callback captures this copy instead of the plug-in, so it needs only the App to be alive
  // when the notifier reports.
  App* app = app_;
  notifier_->show(std::move(n), [app, answer](Status s) {
    app->post_to_main([answer, s] {
      if (s.ok()) {
        answer->resolve(nullptr);
      } else {
        answer->reject("notification.notify: " + s.message());
      }
    });
  });
  return true;
}

// window.Notification, replaced: constructing one with a title and options sends a desktop
// notification through the host (the options with the title added), whatever `permission`
// reads. `permission` is read-only for the page, starts as "default" and becomes what the
// host answers once the start-up check has run; requestPermission asks the host, and its
// "prompt" or "prompt-with-rationale" reads as "default".
std::string_view notification_page_script() {
  // The title is merged last, so new Notification("A", {title: "B"}) sends "A". If the start-up
  // check fails, its empty handler leaves `permission` as it was.
  return R"js((() => {
  'use strict';
  const internals = window.__HOST_INTERNALS__;
  if (!internals) return;
  const invoke = internals.invoke;
  let permission = 'default';
  const setPermission = (answer) => {
    permission = answer === 'prompt' || answer === 'prompt-with-rationale' ? 'default' : answer;
  };

  function Notification(title, options) {
    if (!new.target) {
      throw new TypeError("Failed to construct 'Notification': Please use the 'new' operator.");
    }
    if (arguments.length === 0) {
      throw new TypeError("Failed to construct 'Notification': 1 argument required.");
    }
    const sent = Object.assign({}, options, { title: String(title) });
    this.title = sent.title;
    this.body = typeof sent.body === 'string' ? sent.body : '';
    this.onclick = null;
    this.onclose = null;
    this.onerror = null;
    this.onshow = null;
    invoke('notification.notify', { options: sent }).catch((err) => {
      console.warn('[Notification]', err);
    });
  }
  Notification.prototype.close = function close() {};
  Notification.requestPermission = async function requestPermission(callback) {
    setPermission(await invoke('notification.requestPermission'));
    if (typeof callback === 'function') callback(permission);
    return permission;
  };
  Object.defineProperty(Notification, 'permission', { enumerable: true, get: () => permission });
  Object.defineProperty(window, 'Notification', {
    value: Notification,
    writable: true,
    configurable: true,
  });

  invoke('notification.isPermissionGranted').then(
    (granted) => setPermission(granted === null ? 'default' : granted ? 'granted' : 'denied'),
    () => {},
  );
})();
)js";
}

}  // namespace orvel
