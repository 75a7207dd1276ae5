// The desktop's dialogs through GTK 3, over the program's window.
//
// Test builds only: when ORVEL_TEST_DIALOGS names a folder, no dialog is shown. Each dialog
// instead appends what it would show to "<folder>/shown.jsonl" (one JSON object a line) and
// takes its answer from the front of the JSON array in "<folder>/answers.json": null for a
// cancelled dialog, a path, or a list of paths. With no answer left it counts as cancelled.
#pragma once

#include <memory>

#include "platform/native_dialogs.h"

namespace orvel {

std::unique_ptr<NativeDialogs> make_gtk_native_dialogs();

}  // namespace orvel
