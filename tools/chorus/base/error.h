// The host's errors, and which type says what.
//
// Error is a failure the host reports to the person who runs it: a file,
// device, port, rig or plug-in that cannot be used, audio or settings that
// cannot work, a damaged state file, a command's wrong use. Every layer
// throws it with the whole message, ready to print; main() prints
// "chorus: <message>" and exits with status 2. A type derived from Error
// (filestate::StateError) is for a failure that a caller must tell apart.
//
// std::invalid_argument is a value that a function was handed and does
// not take (a --ptt or --web text, a frame, a call sign, a channel's
// figures): its caller may catch it and go on. std::logic_error is the
// host's own parts used against their rules: a fault of the host, never
// of its input.
//
// Exceptions of the standard library and of the libraries the host uses
// pass through as they are: main() reports any std::exception alike, so a
// handler that only rethrows the message as Error adds nothing. Handlers
// that act on any failure (keep what arrived, end a session) catch
// std::runtime_error, which takes both.
#ifndef CHORUS_TOOLS_ERROR_H
#define CHORUS_TOOLS_ERROR_H

#include <stdexcept>

namespace chorus {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace chorus

#endif
