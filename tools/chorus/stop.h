// A stop request: Ctrl-C or SIGTERM asks the running command to wind down.
// Long loops poll stop_requested() and end cleanly (a receive still writes
// its report, a keyed transmitter is released) instead of dying mid-way.
#ifndef CHORUS_TOOLS_STOP_H
#define CHORUS_TOOLS_STOP_H

namespace chorus {

// Makes SIGINT and SIGTERM set the stop request instead of ending the process.
void install_stop_handler();
bool stop_requested();

}  // namespace chorus

#endif
