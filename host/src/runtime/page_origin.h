// The origin of the built-in pages. Web storage is kept per origin, so this must never
// change: a new origin would leave every member's stored data behind.
#pragma once

namespace orvel {

inline constexpr char kAppScheme[] = "app";
inline constexpr char kAppHost[] = "localhost";
inline constexpr char kAppOrigin[] = "app://localhost";

}  // namespace orvel
