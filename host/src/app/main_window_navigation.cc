/*
 * Sorts an address by a chain of tests in which the first match decides: start page, unreadable
 * address, test page, own origins, then scheme.
 */
#include "app/main_window_navigation.h"

#include <optional>
#include <string>

#include "base/url.h"

namespace orvel {

TopLevelVerdict main_window_navigation(std::string_view url, const MainWindowPages& pages) {
  // A fragment does not make another document.
  std::string_view document = url.substr(0, url.find('#'));
  if (document == pages.start_page) return TopLevelVerdict::kShow;
  std::optional<UrlParts> parts = split_url(url);
  std::optional<std::string> origin = origin_of(url);
  if (!parts || !origin) return TopLevelVerdict::kRefuse;
  std::optional<std::string> app_origin = origin_of(pages.start_page);
  // Must precede the origin test below, which would refuse these pages too: they share the start
  // page's origin.
  if (pages.test_pages && origin == app_origin && parts->path.starts_with("/__test/")) {
    return TopLevelVerdict::kShow;
  }
  if (origin == app_origin || origin == origin_of(pages.backend_root_url)) {
    return TopLevelVerdict::kRefuse;
  }
  if (parts->scheme == "http" || parts->scheme == "https") return TopLevelVerdict::kOpenOutside;
  return TopLevelVerdict::kRefuse;
}

}  // namespace orvel
