#pragma once

// The native Yes/No question of the update flow.

#include <string>

#include "core/window_shell.hpp"

namespace merivane::platform {

// Shows a modal Yes/No message box with the information icon and no owner window, with exactly
// this title and text, and waits for the answer. A box that cannot be shown answers no. Blocks
// the calling thread: never call it on the UI thread or a runtime worker.
DialogAnswer ask_yes_no_message_box(const std::string& title, const std::string& text);

}  // namespace merivane::platform
