// The content type a built-in file is served with.
#pragma once

#include <string_view>

namespace orvel {

// From the key's extension (letter case ignored) for the known text and media types; for
// other files from their leading bytes where recognisable (fonts, common images), else
// "application/octet-stream".
std::string_view content_type_for(std::string_view key, std::string_view leading_bytes);

// The lower-case extension of the key's last component without the dot, or empty.
std::string extension_of(std::string_view key);

}  // namespace orvel
