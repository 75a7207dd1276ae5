// Assembles the built-in application context from the configuration compiled into the
// program. Runs on the start-up thread.
#pragma once

#include "base/result.h"
#include "config/built_in_config.h"
#include "runtime/app_context.h"

namespace orvel {

// The context of this program, with the asset store the caller prepared.
Result<AppContext> build_app_context(AssetStore assets);

// The same from any configuration. Straight-line construction; the only failure is an
// internal inconsistency of the configuration (a version that is not semantic, plug-in
// settings that are not a JSON object, permission data that does not resolve), and the error
// names it.
Result<AppContext> build_app_context_from(const BuiltInConfig& config, AssetStore assets);

}  // namespace orvel
