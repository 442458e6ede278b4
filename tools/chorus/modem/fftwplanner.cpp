/*
 * Hands out one shared mutex, constructed on the first call, even if threads race to it.
 */
#include "modem/fftwplanner.h"

namespace chorus {

std::mutex &fftw_planner_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace chorus
