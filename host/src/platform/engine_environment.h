// Switches of the toolkit and the web engine that only the environment reaches. The program
// sets them for itself and for the engine's own processes, which inherit its environment;
// programs it starts for the member (plug-ins, local servers, the desktop's opener, the
// program itself on a restart) get the environment the member gave it instead.
#pragma once

#include <string>
#include <vector>

namespace orvel {

// Sets each switch the member has not set. Before the toolkit starts, once.
void set_engine_environment();

// The names set_engine_environment() set (not those the member had set himself).
const std::vector<std::string>& engine_environment_names();

// Takes the switches this program set out of its own environment (before it replaces itself).
void clear_engine_environment();

}  // namespace orvel
