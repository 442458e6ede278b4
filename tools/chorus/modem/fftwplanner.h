// FFTW's planner keeps global state and is not thread-safe: every plan the
// host makes or destroys is made under this one lock (receivers, the TNC
// and the station page build spectra on threads of their own).
#ifndef CHORUS_TOOLS_FFTWPLANNER_H
#define CHORUS_TOOLS_FFTWPLANNER_H

#include <mutex>

namespace chorus {

std::mutex &fftw_planner_mutex();

}  // namespace chorus

#endif
