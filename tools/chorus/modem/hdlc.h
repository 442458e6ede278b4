// HDLC framing of the modem's bit stream.
//
// The modem is a bit pipe: the receiver's byte boundaries are not the
// sender's, and noise, the preamble period and the closing fill reach the
// receiver as stray bits. Frames are therefore delimited the way packet
// radio delimits them: flag 0x7E, a 0 stuffed after every five 1 bits inside
// a frame, bits least significant first, a 16-bit frame check (CRC-16/X.25,
// sent low byte first) before the closing flag. The decoder works bit by bit
// and finds frames at any bit offset.
//
// Bytes handed to the modulator and received from the demodulator carry
// their bits least significant first, which is the order both sides use.
#ifndef CHORUS_TOOLS_HDLC_H
#define CHORUS_TOOLS_HDLC_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace chorus::hdlc {

inline constexpr uint8_t flag = 0x7E;

// Flags before the first frame of a transmission: the receiver loses its
// first decoded bit, and its frame decoder needs one intact flag.
inline constexpr int lead_flags = 4;
// Flags after the last frame, so that the closing flag is never in the
// code word that the transmitter pads when the data runs out.
inline constexpr int tail_flags = 2;

// CRC-16/X.25 (reflected polynomial 0x8408, initial 0xFFFF, final XOR
// 0xFFFF): check value 0x906E for the nine bytes "123456789".
uint16_t crc16(std::span<const uint8_t> data);

// Builds a bit stream of flags and frames, packed LSB first into bytes.
class Encoder {
public:
    // n flags. A receiver loses the first 1 bit it ever decodes and needs
    // one intact flag before the first frame, so a transmission leads with a
    // few of them.
    void flags(int n);
    // One frame: payload and FCS, bit stuffed, followed by one closing flag
    // (which also opens the next frame).
    void frame(std::span<const uint8_t> payload);
    // Bits written so far.
    std::size_t bits() const { return bits_; }
    // Bits that frame() would add for this payload (stuffing included).
    static std::size_t frame_bits(std::span<const uint8_t> payload);
    // The stream so far; a partial last byte is completed with flag bits, so
    // that the padding can never be taken for frame content.
    std::vector<uint8_t> take();

private:
    void bit(int b);
    std::vector<uint8_t> out_;
    std::size_t bits_ = 0;
};

// One transmission's bit stream: lead flags, the frames in order, tail
// flags. Every sender (file sendings, the TNC, ARQ) transmits this.
std::vector<uint8_t> transmission_stream(std::span<const std::vector<uint8_t>> payloads);
// Bits of transmission_stream(payloads) before its last byte is completed.
std::size_t transmission_bits(std::span<const std::vector<uint8_t>> payloads);

struct Counts {
    uint64_t good = 0;     // frames with a correct FCS
    uint64_t bad = 0;      // frames of plausible length with a wrong FCS
    uint64_t aborted = 0;  // seven 1s in a row, or longer than the limit
};

// Finds frames in a bit stream at any offset. Everything outside a pair of
// flags is ignored; so are "frames" shorter than min_payload + 2 bytes or
// not a whole number of bytes long, which noise and the closing fill make
// in numbers and which carry nothing worth reporting.
class Decoder {
public:
    explicit Decoder(std::size_t max_payload = 1024, std::size_t min_payload = 1)
        : max_bytes_(max_payload + 2), min_bytes_(min_payload + 2) {}

    // Feeds received bytes (bits LSB first); on_frame gets each good frame's
    // payload (FCS removed) in stream order.
    void feed(std::span<const uint8_t> bytes,
              const std::function<void(std::span<const uint8_t>)> &on_frame);
    void feed_bit(int b, const std::function<void(std::span<const uint8_t>)> &on_frame);

    const Counts &counts() const { return counts_; }
    // Bits taken since construction, and where the frame being delivered
    // (inside on_frame) began: the bit after its opening flag.
    uint64_t bits() const { return bits_; }
    uint64_t frame_start() const { return frame_start_; }
    // Forget any frame in progress: at a carrier loss the bits that follow
    // belong to another transmission.
    void reset();

private:
    void start();
    void close(const std::function<void(std::span<const uint8_t>)> &on_frame);

    std::size_t max_bytes_;
    std::size_t min_bytes_;
    uint8_t shift_ = 0;     // last eight raw bits, newest in bit 7
    bool inframe_ = false;  // a flag has been seen and no abort since
    bool overflow_ = false;
    uint8_t acc_ = 0;  // destuffed bits of the byte being built
    int accbits_ = 0;
    std::vector<uint8_t> buf_;
    Counts counts_;
    uint64_t bits_ = 0;
    uint64_t frame_start_ = 0;
};

// What a stretch of bytes, fed after what a decoder has taken, holds.
struct StretchVerdict {
    // Bytes in frames with a correct FCS that end in the stretch.
    std::size_t framed = 0;
    // Bytes up to the stretch's last flag that lie in no such frame: 0 for a
    // clean stretch of frames and flags. What follows the last flag (a frame
    // that goes on past the stretch), and a stretch without a flag, cannot be
    // judged and count nothing.
    std::size_t unframed = 0;
};

// The verdict on bytes fed after what d has taken; d itself is left as it
// was. A robust receiver asks this of each block before it hands the block
// on.
StretchVerdict judge_stretch(const Decoder &d, std::span<const uint8_t> bytes);

}  // namespace chorus::hdlc

#endif
