// Start-up failures: one report on standard error, then exit code 101. The host writes no
// log of its own; these lines are all a failed start leaves behind.
#pragma once

#include <source_location>
#include <string_view>

namespace orvel {

inline constexpr int kStartupFailureExitCode = 101;

// Writes "orvel-desktop: fatal error at <file>:<line>: <message>" as one line.
void report_fatal(std::string_view message,
                  std::source_location where = std::source_location::current());

// Writes "orvel-desktop: <message>" as one line.
void report_line(std::string_view message);

}  // namespace orvel
