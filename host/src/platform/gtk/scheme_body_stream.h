// The stream the engine reads a scheme response's body from.
//
// The engine reads a custom scheme's response in small pieces (8 KiB), one asynchronous read
// after another. A plain memory stream finishes every read on a later turn of the main loop,
// so a body of 32 MiB costs four thousand turns of the loop, each with its own wake-ups of the
// page's process. This stream hands the next piece over at once while the engine is already
// inside the callback of the previous one, up to a small nesting depth, and only then yields
// to the main loop: the same bytes, in the same order, in far fewer turns.
//
// Each piece the engine reads becomes one message to the page's process. A message of 4 KiB
// or more carries its bytes in a shared-memory segment made for it (created, mapped, copied,
// unmapped on both sides; the unmapping interrupts every core), while a smaller one carries
// them inline: measured on 32 MiB, 8 KiB pieces cost about five times the processor time of
// pieces a little under 4 KiB. So no read is answered with more than kSchemeBodyPiece bytes.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <memory>
#include <string>

#include "platform/file_system.h"

namespace orvel {

// The most bytes one read is answered with: under 4 KiB with room for the message's own
// fields.
inline constexpr std::size_t kSchemeBodyPiece = 3584;

// A new stream (one reference, for the caller) that owns `body`.
GInputStream* scheme_body_stream_new(std::string body);
// A new stream of the content of an open file, read from it a block at a time as the engine
// asks (never whole); a read error of the file is the stream's read error.
GInputStream* scheme_body_stream_new_from_file(std::shared_ptr<ReadableFile> file);

}  // namespace orvel
