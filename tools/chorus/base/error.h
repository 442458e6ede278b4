// The host's error: a message for the user, printed by main() as
// "chorus: <message>" with exit status 2. Any std::exception is reported the
// same way, so code throws Error only where it writes the message itself;
// a library's own std::runtime_error passes through unwrapped.
#ifndef CHORUS_TOOLS_ERROR_H
#define CHORUS_TOOLS_ERROR_H

#include <stdexcept>

namespace chorus {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace chorus

#endif
