#include "plugins/dialog/dialog_api_script.h"

namespace orvel {

// Not written yet: the page gets no dialog namespace.
std::string_view dialog_api_script() { return {}; }

}  // namespace orvel
