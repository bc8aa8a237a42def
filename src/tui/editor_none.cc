// Windows: the console's own line editing and history serve the session.
#include "tui/editor.h"

namespace plr::tui {

std::unique_ptr<LineEditor> newTerminalEditor(const History&, Completer) { return nullptr; }

}  // namespace plr::tui
