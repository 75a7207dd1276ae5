// Input the host takes before the page sees it: the developer-tools key and files dropped
// from outside the program.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

namespace orvel {

// Ctrl+Shift+I in `window` opens the developer tools of `view`, or closes them when open (a
// press while they are still opening closes them once they are shown).
// The key is taken at the window, before the page: a page cannot keep it for itself.
void install_devtools_key(GtkWindow* window, WebKitWebView* view);

// Drags from outside the program that carry a file list are taken by the host: the page gets
// no drag or drop event for them (and the view does not navigate to a dropped file).
// `on_drop` receives the dropped files and folders as absolute paths. Drags that start inside
// the page, and outside drags of text only, reach the page as before.
void install_drop_handler(WebKitWebView* view,
                          std::function<void(const std::vector<std::string>&)> on_drop);

}  // namespace orvel
