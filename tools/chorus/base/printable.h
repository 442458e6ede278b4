// Text from outside (file names from the air, a control client's path) as
// a terminal, a log or a control client is shown it: nothing in it can move
// the cursor, clear the screen or start a line of its own.
#ifndef CHORUS_TOOLS_PRINTABLE_H
#define CHORUS_TOOLS_PRINTABLE_H

#include <string>
#include <string_view>

namespace chorus {

// Valid UTF-8 as it is, control characters (C0, DEL, C1) and bytes that
// are not UTF-8 written \xNN, and a backslash doubled, so that the shown
// text tells every byte apart.
std::string escape_controls(std::string_view text);

}  // namespace chorus

#endif
