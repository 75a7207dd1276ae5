// The shell's bridge script: defines window.__HOST_INTERNALS__ in the top-level document of
// the window, before the page's own scripts.
#pragma once

#include <string>
#include <string_view>

namespace orvel {

// The header that carries the page key with every page call.
inline constexpr char kPageKeyHeader[] = "Orvel-Page-Key";

// The bridge of one top-level document, holding that document's page key (see
// WindowSpec::keyed_script). The key is written into the script text once, outside every
// function the page can reach, so that no page script can read it.
std::string bridge_script(std::string_view page_key);

}  // namespace orvel
