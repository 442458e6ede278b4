// Robust mode's on-air format (docs/format.md, "Robust mode"): the plug-in
// runs without its block code and interleaver, and the host sends
//   sync    4 symbols: 120 known bits, found by correlation
//   header  6 symbols: payload length, rate, CRC-16; K=9 r=1/3 code
//   data    the payload in equal blocks, each convolutionally coded and
//           spread over its own symbols by the bit interleaver; after the
//           first 48 data symbols the header is sent again, so that a fade
//           over one copy does not cost the transmission
// A transmission has at least 48 data symbols (zeros after the blocks).
// Every symbol position is used: a block whose coded bits do not fill its
// last symbol repeats its first coded bits there.
#ifndef CHORUS_TOOLS_ROBUSTFRAME_H
#define CHORUS_TOOLS_ROBUSTFRAME_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "robust/convcode.h"
#include "robust/orientation.h"
#include "robust/softdemap.h"
#include "robust/tonedemap.h"
#include "robust/tonedrift.h"
#include "robust/turbo.h"

namespace chorus::robust {

struct Rate {
    uint8_t id;        // carried in the header
    const char *name;  // as given to --mode
    unsigned bitrate;  // plug-in bit rate
    ConvCode code;
    std::size_t block;  // largest payload bytes per code block
    // Every sixth coded bit (the last of every second information bit) is
    // not sent: rate 1/3 becomes 2/5.
    bool punctured;
    // The length of transmission `chorus send` makes by default: long
    // enough that tune tones, preamble, sync and headers take little of it.
    double send_seconds;
    // Payload bit/s while blocks are sent (without sync and header).
    double coded_rate() const;
    // "r=1/2", "r=2/5": the code rate on the air.
    std::string code_rate() const;
    // Coded bits sent for a block of bytes.
    std::size_t sent_bits(std::size_t bytes) const;
};

// The rates; the first is the default, the first of a bit rate its receiver's.
std::span<const Rate> rates();
const Rate *find_rate(std::string_view name);
const Rate *find_rate(uint8_t id);
// The longest transmission `chorus send` makes by default in robust mode,
// at one plug-in bit rate (0: at any), in seconds: what a receiver keeps
// audio and figures for.
double longest_send_seconds(unsigned bitrate = 0);

inline constexpr std::size_t sync_symbols = 4;
inline constexpr std::size_t header_symbols = 6;
inline constexpr std::size_t header_bytes = 6;
// Data symbols between the two header copies.
inline constexpr std::size_t header_spacing = 48;
// Largest payload of one transmission: an hour at the fastest rate fits,
// and a receiver never keeps more than that many bytes' symbols.
inline constexpr std::size_t max_payload = std::size_t{1} << 20;
// Carrier hold to spare past a robust transmission's announced end
// (carrierhold.h): the soft decoder makes use of symbols from inside a
// fade, which the plug-in's own hold (at most 12 symbols) would end the
// reception on. Cleared once the decoder has what it needs, so that the
// receiver is not deaf to the next transmission.
inline constexpr double carrier_hold_seconds = 2.0;
// The receiver's preamble lock threshold in robust mode (the plug-in's
// prelen, 8..32, default 16): its lowest. Under fading the preamble's
// reversals often reach 16 votes too late or not at all (5 to 8 % of the
// transmissions at 4 to 14 dB, none of them decoded); an early or false
// lock costs little here, as the decoder finds the sync itself.
inline constexpr unsigned lock_votes = 8;
// Data symbols the receiver can meet before the sync: what is left of the
// longest preamble after the earliest lock, and the two reference symbols.
inline constexpr std::size_t max_sync_offset = 96;
// Symbols the sync may lie before the receiver's first data symbol: under
// fading the preamble lock can come late, after the sync and even the first
// header copy have gone by. Up to the start of the second copy, that copy
// still tells where the transmission lies; the symbols missed count as
// unknown.
inline constexpr std::size_t max_late_lock = sync_symbols + header_symbols + header_spacing;

// Symbol of data symbol d, counted from the start of the sync.
std::size_t symbol_of_data(std::size_t d);

// Where the blocks of a payload lie.
struct Block {
    std::size_t first_symbol;  // data symbol
    std::size_t symbols;
    std::size_t payload_offset;
    std::size_t bytes;
};
std::vector<Block> layout(const Rate &rate, std::size_t payload_bytes);
// Symbols of a whole transmission's robust part (sync, header, blocks).
std::size_t transmission_symbols(const Rate &rate, std::size_t payload_bytes);

// The largest payload whose robust part fits in symbols (0 if none does).
std::size_t capacity(const Rate &rate, std::size_t symbols);

// The bytes to hand the plug-in (fectype 0, depth 0) for one transmission:
// bit k of the stream (bytes least significant bit first) is symbol k / 30,
// word k / 15 % 2, tone k % 15. Throws std::invalid_argument above
// max_payload.
std::vector<uint8_t> encode_transmission(const Rate &rate, std::span<const uint8_t> payload);

// Soft-decision receiver of one transmission: symbols in as the plug-in
// reports them (index from its preamble lock), payload out, block by
// block as soon as a block's symbols are in.
class Decoder {
public:
    using Sink = std::function<void(std::span<const uint8_t> payload)>;
    // Accepts transmissions of any rate at this plug-in bit rate.
    Decoder(unsigned bitrate, Sink sink);

    void symbol(uint32_t index, const SymbolPhasors &phasors);
    // The tone values of data symbol index (or, with reference, of the
    // symbol before data symbol 0), where the plug-in reports them: they
    // come before the symbol's phasors. With them the receiver decides over
    // more than two symbols (tonedemap.h).
    void tones(uint32_t index, bool reference, const ToneValues &values);
    // The reception is over: what is complete or nearly so is decoded, the
    // missing symbols counted as unknown.
    void end();
    // The host's check of each block's bytes before they go to the sink
    // (turbo.h): a block it finds at fault is decoded again, iteratively (turbo.h),
    // where the tone values are reported. Without one each block is
    // decoded once.
    void set_check(BlockCheck check) { check_ = std::move(check); }
    // The reception is plainly another setting's (a block-code receiver
    // decodes frames from it): a search for the sync that has not found it
    // stops, and later symbols are of no use. A transmission already
    // synced is decoded on.
    void abandon_search() {
        if (!rate_) gave_up_ = true;
    }

    bool synced() const { return rate_ != nullptr; }
    // Every block is decoded, or the sync search gave up: later symbols
    // are of no use.
    bool done() const { return gave_up_ || (rate_ && next_block_ == blocks_.size()); }
    const Rate *rate() const { return rate_; }
    // Data symbols from the receiver's first to the sync: negative where
    // the lock came after the sync.
    std::ptrdiff_t sync_offset() const {
        return static_cast<std::ptrdiff_t>(offset_) - static_cast<std::ptrdiff_t>(max_late_lock);
    }
    std::size_t payload_bytes() const { return length_; }
    std::size_t blocks_decoded() const { return next_block_; }

private:
    // Looks for the sync and the header; final: the reception is over.
    void try_sync(bool final);
    void try_newest_sync();
    bool try_best_syncs();
    bool try_late_lock();
    // Decodes the header at p from the copies received; placed: the sync
    // word was found there.
    bool try_position(std::size_t p, bool placed);
    bool header_received_at(std::size_t at) const;
    // The header copies of the sync at p received whole (flags).
    unsigned copies_at(std::size_t p) const;
    // Reads the stored phasors in orientation o.
    void set_orientation(Orientation o);
    // The stored phasors [first, end) in the orientation they are read in.
    std::vector<SymbolPhasors> oriented(std::size_t first, std::size_t end) const;
    // Of the places p and p +- the header copies' spacing, which share a
    // header copy, the one whose sync and other copy agree best with the
    // header h.
    std::size_t best_placement(std::size_t p, std::span<const uint8_t> h) const;
    // The header from the given copies of the sync at p; true when it is
    // good and fits this receiver, which then knows the transmission's
    // rate, length and place.
    bool decode_header(std::size_t p, unsigned copies);
    void decode_ready(bool final);
    // Block b's symbols are in (or enough of them, at the end).
    bool block_ready(const Block &b, bool final) const;
    // Block b's bytes from the convolutional decoder alone.
    std::vector<uint8_t> first_pass(const Block &b) const;
    std::vector<float> data_metrics(std::size_t first, std::size_t count) const;
    // Metrics of the stored symbols [first, first + count).
    std::vector<float> stored_metrics(std::size_t first, std::size_t count) const;
    // The noise power of the tone values of the stored symbols
    // [first, first + count), from the phasors around them.
    double tone_noise(std::size_t first, std::size_t count) const;
    // The tone values and channel of block b's symbols, for turbo_decode().
    TurboBlock turbo_block(const Block &b) const;
    std::size_t limit() const;

    unsigned bitrate_;
    Sink sink_;
    BlockCheck check_;
    // From max_late_lock empty symbols on, the receiver's symbols by index
    // as the plug-in reported them: positions count from the earliest place
    // the sync can lie.
    std::vector<SymbolPhasors> symbols_;
    // The tone values at the same positions, the reference just before
    // the first symbol; empty unless the plug-in reports them.
    std::vector<ToneValues> tones_;
    ToneDriftMeter turn_;  // the tones' common turn over tones_
    bool gave_up_ = false;
    // How the phasors arrive, taken from the sync word and undone as they
    // are read: conjugated (the plug-in's own convention), and turned by
    // quarter turns (a receiver locked a quarter of the symbol rate off
    // frequency turns every tone by 90 degrees per symbol, which reads as
    // clean phasors all pointing the wrong way).
    Orientation orientation_;
    const Rate *rate_ = nullptr;
    std::size_t offset_ = 0;  // position of the sync
    std::size_t length_ = 0;
    // The position after the transmission's last symbol (limit()).
    std::size_t end_ = 0;
    std::vector<Block> blocks_;
    std::size_t next_block_ = 0;
    // The first pass of the block after next_block_, once decoded.
    std::optional<std::vector<uint8_t>> ahead_;
};

// The 120 sync bits (0 or 1) in position order.
std::span<const uint8_t> sync_bits();

}  // namespace chorus::robust

#endif
