// The stream the engine reads a scheme response's body from.
//
// The engine reads a custom scheme's response in small pieces (8 KiB), one asynchronous read
// after another. A plain memory stream finishes every read on a later turn of the main loop,
// so a body of 32 MiB costs four thousand turns of the loop, each with its own wake-ups of the
// page's process. This stream hands the next piece over at once while the engine is already
// inside the callback of the previous one, up to a small nesting depth, and only then yields
// to the main loop: the same bytes, in the same order, in far fewer turns.
#pragma once

#include <gio/gio.h>

#include <string>

namespace orvel {

// A new stream (one reference, for the caller) that owns `body`.
GInputStream* scheme_body_stream_new(std::string body);

}  // namespace orvel
