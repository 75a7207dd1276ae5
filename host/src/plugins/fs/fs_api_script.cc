#include "plugins/fs/fs_api_script.h"

namespace orvel {

// Not written yet: the page gets no fs namespace.
std::string_view fs_api_script() { return {}; }

}  // namespace orvel
