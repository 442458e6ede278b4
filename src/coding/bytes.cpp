// Byte framing, least significant bit first, no start, stop or fill bits.
#include "coding/bytes.h"

#include <cstdint>

#include "iface/hostsink.h"
#include "iface/records.h"

namespace {

// Transmit bytereg: unsent bits with a marker bit above them; 0 or 1 is empty.
constexpr uint32_t txmarker = 0x100;
// Receive bytereg: new bits enter at bit 9; a byte is complete when the
// marker, 9 bits below, reaches bit 0.
constexpr uint32_t rxinbit = 0x200;
constexpr uint32_t rxmarker = 0x100;

}  // namespace

uint32_t getbits(txcore &tx) {
    const uint32_t wordbits = tx.code.wordbits;
    uint32_t result = 0;
    uint32_t i = 0;
    while (i < wordbits) {
        if (tx.bytereg <= 1) {
            uint32_t byte = 0;
            if (!hostread(tx, byte)) break;
            tx.bytereg = byte | txmarker;
        }
        result |= (tx.bytereg & 1u) << i;
        tx.bytereg >>= 1;
        ++i;
    }
    tx.nodata = i < wordbits ? 1 : 0;
    return result;
}

void putbits(rxcore &rx, uint32_t data) {
    for (uint32_t i = 0; i < rx.code.wordbits; ++i) {
        if ((data >> i) & 1u) rx.bytereg |= rxinbit;
        if (rx.bytereg & 1u) {
            hostwrite(rx, (rx.bytereg >> 1) & 0xff);
            // New marker; the bit that has just arrived (bit 9) stays.
            rx.bytereg = (rx.bytereg & ~0xffu) | rxmarker;
        }
        rx.bytereg >>= 1;
    }
}
