// Where the top-level document of window "main" may go. The program is one page: its start
// page holds the whole front end, and any other address in that window would replace it with
// something that is not the program (a backend file, a built-in file shown on its own) and
// leave the member no way back. So the window only ever shows the start page (again, on a
// reload); web addresses of other sites go to the desktop's browser, as links do; everything
// else is refused and the start page stays as it is.
#pragma once

#include <string_view>

namespace orvel {

enum class TopLevelVerdict {
  kShow,         // the start page itself
  kOpenOutside,  // an http or https address of another site: the desktop's browser opens it
  kRefuse,       // anything else: the current document stays
};

struct MainWindowPages {
  std::string_view start_page;        // "app://localhost/index.html"
  std::string_view backend_root_url;  // its origin is refused like the app origin
  // Test builds only: the built-in test pages under "<app origin>/__test/" may be shown too.
  bool test_pages = false;
};

TopLevelVerdict main_window_navigation(std::string_view url, const MainWindowPages& pages);

}  // namespace orvel
