// The desktop's default handler: xdg-open when it is on the PATH (it follows the desktop's
// own choice of browser and mail program), else GIO's default application for the address.
#pragma once

#include <memory>

#include "platform/url_opener.h"

namespace orvel {

std::unique_ptr<UrlOpener> make_desktop_url_opener();

}  // namespace orvel
