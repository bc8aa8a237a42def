// Stored text shown on a terminal. Task texts, event messages and other
// text that came from outside may hold control characters; written raw to a
// terminal they would move the cursor, recolour or retitle it. Written
// through escapeControls they show as visible escapes instead.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plr::base {

// The text with every control character (C0, DEL, C1) written as a visible
// escape: \t, \n, \r, \e for ESC and \xNN for other bytes below U+0080,
// \u0080 to \u009f for the C1 controls. A byte that is not part of valid
// UTF-8 shows as \xNN, since some terminals take a lone 0x9b for a control
// sequence introducer. Everything else, the backslash included, is kept.
std::string escapeControls(std::string_view text);

// Text of several lines as escapeControls shows it, each line on its own:
// the line feeds between lines are kept, everything else is escaped as
// escapeControls does (a carriage return before a line feed included).
std::string escapeControlsKeepingLines(std::string_view text);

// The byte offset of the first control character or invalid UTF-8 byte in
// text, or std::string_view::npos when there is none.
size_t findControl(std::string_view text);

}  // namespace plr::base
