// UTF-8 validity, for text that arrives as raw bytes (environment values, page input).
#pragma once

#include <string_view>

namespace orvel {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace orvel
