/*
 * Gives the size in bytes of each kind of instance record.
 */
#include "iface/footprint.h"

#include "iface/instances.h"

std::size_t modstatebytes() {
    return sizeof(modstate);
}

std::size_t demodstatebytes() {
    return sizeof(demodstate);
}
