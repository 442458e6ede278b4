#include "robust/robustframe.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "robust/bitinterleaver.h"
#include "robust/diffsiso.h"
#include "robust/tonedrift.h"

namespace chorus::robust {

namespace {

// Block sizes: about four seconds of air each, so that the interleaver
// spreads a fade of a second over enough coded bits; a payload is split
// into equal blocks no larger than this.
// The transmissions `chorus send` makes: at 1000 bit/s each carries about
// 4.8 s of the same things (tune tones and preamble 1.9 s, sync, headers,
// the manifest frame, the gap after it), a tenth of a 40 s transmission;
// 150 s take robust-mid's file frames to 319 file bits per second of air
// (its ceiling is 329), 120 s robust-slow's to 262, and receivers keep
// audio enough to replay them (longest_send_seconds). 30 s at the fast
// rate give 962 file bits per second of air, gaps counted.
constexpr std::array<Rate, 4> rate_table = {{
    {1, "robust", 2500, ConvCode::k9r2, 640, false, 30},
    {2, "robust-strong", 2500, ConvCode::k9r3, 416, false, 20},
    {3, "robust-slow", 1000, ConvCode::k9r3, 160, false, 120},
    {4, "robust-mid", 1000, ConvCode::k9r3, 200, true, 150},
}};
// Of every six coded bits of the rate 1/3 code (two information bits), the
// sixth is not sent by a punctured rate.
constexpr std::size_t puncture_period = 6;

constexpr ConvCode header_code = ConvCode::k9r3;
// Window of symbols each side over which a tone's mean and spread are taken.
constexpr std::size_t soft_window = 12;
// Window of symbols each side over which a tone's channel is estimated from
// its values: long enough to average the noise, short enough to follow a
// fade.
constexpr std::size_t tone_window = 8;
// Iterations of the second pass over a block the host finds at fault: on
// AWGN near its 90 % point most blocks come right within three; more buy
// a few blocks more at the lowest S/N, where a block takes them all.
constexpr int turbo_iterations = 10;
// Header candidates tried, best sync correlation first.
constexpr std::size_t sync_candidates = 4;
// A block cut short by the end of the reception is still decoded when at
// least this share of its symbols arrived.
constexpr double min_share = 0.5;
// The largest log-likelihood ratio a bit's metric counts with when header
// copies and sync words are weighed against each other.
constexpr double evidence_limit = 1.5;

// The first 120 bits of the maximal-length sequence of x^7 + x^6 + 1.
constexpr std::array<uint8_t, sync_symbols * bits_per_symbol> make_sync() {
    std::array<uint8_t, sync_symbols * bits_per_symbol> bits{};
    unsigned reg = 0x7f;
    for (auto &b : bits) {
        const unsigned out = ((reg >> 6) ^ (reg >> 5)) & 1u;
        reg = ((reg << 1) | out) & 0x7f;
        b = static_cast<uint8_t>(out);
    }
    return bits;
}
constexpr auto sync_table = make_sync();

// CRC-16, polynomial 0x1021, initial value 0xFFFF, no reflection.
uint16_t crc16(std::span<const uint8_t> data) {
    uint16_t crc = 0xffff;
    for (const uint8_t byte : data) {
        crc = static_cast<uint16_t>(crc ^ (byte << 8));
        for (int i = 0; i < 8; ++i)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::size_t symbols_for(std::size_t bits) {
    return (bits + bits_per_symbol - 1) / bits_per_symbol;
}

// Coded bits spread over symbols: every position gets a coded bit, those
// past the last coded bit repeat the first ones.
void place(std::span<const uint8_t> coded, std::size_t symbols, std::vector<uint8_t> &stream) {
    const std::size_t n = symbols * bits_per_symbol;
    const BitInterleaver il(n);
    const std::size_t base = stream.size();
    stream.resize(base + n);
    for (std::size_t j = 0; j < n; ++j) stream[base + il.position(j)] = coded[j % coded.size()];
}

// The decoder's symbols for coded bits spread by place(): the metrics of
// every position that carried the bit, summed.
std::vector<uint8_t> gather(std::span<const float> llr, std::size_t coded) {
    const BitInterleaver il(llr.size());
    std::vector<float> sum(coded, 0.0f);
    for (std::size_t j = 0; j < llr.size(); ++j) sum[j % coded] += llr[il.position(j)];
    std::vector<uint8_t> soft(coded);
    for (std::size_t i = 0; i < coded; ++i) soft[i] = soft_symbol(sum[i]);
    return soft;
}

// The coded bits a rate sends.
std::vector<uint8_t> puncture(const Rate &rate, std::vector<uint8_t> coded) {
    if (!rate.punctured) return coded;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < coded.size(); ++i)
        if (i % puncture_period != puncture_period - 1) coded[kept++] = coded[i];
    coded.resize(kept);
    return coded;
}

// The decoder's symbols for the sent bits' metrics: the bits not sent are
// unknown.
std::vector<uint8_t> depuncture(const Rate &rate, std::vector<uint8_t> soft) {
    if (!rate.punctured) return soft;
    std::vector<uint8_t> all;
    all.reserve(soft.size() + soft.size() / (puncture_period - 1));
    for (std::size_t i = 0; i < soft.size(); ++i) {
        all.push_back(soft[i]);
        if (i % (puncture_period - 1) == puncture_period - 2) all.push_back(128);
    }
    return all;
}

// Which coded bit each sent bit of a block of bytes is.
std::vector<std::size_t> sent_coded_bits(const Rate &rate, std::size_t bytes) {
    std::vector<std::size_t> sent;
    const std::size_t coded = coded_bits(rate.code, bytes);
    for (std::size_t i = 0; i < coded; ++i)
        if (!rate.punctured || i % puncture_period != puncture_period - 1) sent.push_back(i);
    return sent;
}

std::array<uint8_t, header_bytes> header_of(const Rate &rate, std::size_t length) {
    std::array<uint8_t, header_bytes> h{};
    h[0] = static_cast<uint8_t>(length);
    h[1] = static_cast<uint8_t>(length >> 8);
    h[2] = static_cast<uint8_t>(length >> 16);
    h[3] = rate.id;
    const uint16_t crc = crc16(std::span<const uint8_t>(h.data(), 4));
    h[4] = static_cast<uint8_t>(crc);
    h[5] = static_cast<uint8_t>(crc >> 8);
    return h;
}

}  // namespace

double Rate::coded_rate() const {
    const ConvShape s = shape_of(code);
    const double rate = bitrate / static_cast<double>(s.coded_per_bit);
    return punctured ? rate * puncture_period / (puncture_period - 1) : rate;
}

std::string Rate::code_rate() const {
    const ConvShape s = shape_of(code);
    return punctured ? "r=2/5" : "r=1/" + std::to_string(s.coded_per_bit);
}

std::size_t Rate::sent_bits(std::size_t bytes) const {
    const std::size_t coded = coded_bits(code, bytes);
    return punctured ? coded - coded / puncture_period : coded;
}

std::span<const Rate> rates() {
    return rate_table;
}

const Rate *find_rate(std::string_view name) {
    for (const Rate &r : rate_table)
        if (name == r.name) return &r;
    return nullptr;
}

const Rate *find_rate(uint8_t id) {
    for (const Rate &r : rate_table)
        if (id == r.id) return &r;
    return nullptr;
}

double longest_send_seconds(unsigned bitrate) {
    double longest = 0;
    for (const Rate &r : rate_table)
        if (bitrate == 0 || r.bitrate == bitrate) longest = std::max(longest, r.send_seconds);
    return longest;
}

std::span<const uint8_t> sync_bits() {
    return sync_table;
}

std::vector<Block> layout(const Rate &rate, std::size_t payload_bytes) {
    std::vector<Block> out;
    if (payload_bytes == 0) return out;
    const std::size_t count = (payload_bytes + rate.block - 1) / rate.block;
    std::size_t symbol = 0;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t bytes = payload_bytes / count + (i < payload_bytes % count ? 1 : 0);
        const std::size_t symbols = symbols_for(rate.sent_bits(bytes));
        out.push_back({symbol, symbols, offset, bytes});
        symbol += symbols;
        offset += bytes;
    }
    return out;
}

std::size_t symbol_of_data(std::size_t d) {
    return sync_symbols + header_symbols + d + (d >= header_spacing ? header_symbols : 0);
}

namespace {

std::size_t data_symbols(const Rate &rate, std::size_t payload_bytes) {
    const auto blocks = layout(rate, payload_bytes);
    const std::size_t used =
        blocks.empty() ? 0 : blocks.back().first_symbol + blocks.back().symbols;
    return std::max(used, header_spacing);
}

}  // namespace

std::size_t transmission_symbols(const Rate &rate, std::size_t payload_bytes) {
    // The second header copy always goes out: there are never fewer data
    // symbols than come before it.
    return sync_symbols + 2 * header_symbols + data_symbols(rate, payload_bytes);
}

std::size_t capacity(const Rate &rate, std::size_t symbols) {
    if (transmission_symbols(rate, 1) > symbols) return 0;
    std::size_t lo = 1, hi = max_payload;  // fits at lo; search the largest
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo + 1) / 2;
        if (transmission_symbols(rate, mid) <= symbols)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

std::vector<uint8_t> encode_transmission(const Rate &rate, std::span<const uint8_t> payload) {
    if (payload.size() > max_payload)
        throw std::invalid_argument("a robust transmission carries at most " +
                                    std::to_string(max_payload) + " bytes");
    std::vector<uint8_t> data;
    for (const Block &b : layout(rate, payload.size()))
        place(puncture(rate, conv_encode(rate.code, payload.subspan(b.payload_offset, b.bytes))),
              b.symbols, data);
    data.resize(data_symbols(rate, payload.size()) * bits_per_symbol, 0);
    std::vector<uint8_t> header;
    place(conv_encode(header_code, header_of(rate, payload.size())), header_symbols, header);

    // sync, header, data up to the second header, header, the rest.
    const std::size_t split = header_spacing * bits_per_symbol;
    std::vector<uint8_t> stream(sync_table.size() + 2 * header.size() + data.size());
    auto at = stream.begin();
    at = std::copy(sync_table.begin(), sync_table.end(), at);
    at = std::copy(header.begin(), header.end(), at);
    at = std::copy_n(data.begin(), split, at);
    at = std::copy(header.begin(), header.end(), at);
    std::copy(data.begin() + static_cast<std::ptrdiff_t>(split), data.end(), at);
    std::vector<uint8_t> bytes((stream.size() + 7) / 8, 0);
    for (std::size_t k = 0; k < stream.size(); ++k)
        bytes[k / 8] = static_cast<uint8_t>(bytes[k / 8] | stream[k] << (k % 8));
    return bytes;
}

// ------------------------------------------------------------------ decoder

Decoder::Decoder(unsigned bitrate, Sink sink)
    : bitrate_(bitrate), sink_(std::move(sink)), symbols_(max_late_lock) {}

namespace {

// Metrics of symbols [first, first + count), with the tone statistics
// taken over the symbols around them too; missing symbols (past the end of
// all, or before the received ones, which start at received) give 0 and
// are left out of the statistics.
std::vector<float> metrics(std::span<const SymbolPhasors> all, std::size_t first, std::size_t count,
                           std::size_t received = 0) {
    std::vector<float> out(count * bits_per_symbol, 0.0f);
    if (first + count <= received) return out;
    if (first < received) {
        const auto rest = metrics(all, received, first + count - received, received);
        std::copy(rest.begin(), rest.end(),
                  out.begin() + static_cast<std::ptrdiff_t>((received - first) * bits_per_symbol));
        return out;
    }
    if (first >= all.size()) return out;
    const std::size_t lo = std::max(received, first > soft_window ? first - soft_window : 0);
    const std::size_t hi = std::min(all.size(), first + count + soft_window);
    const auto llr = soft_bits(all.subspan(lo, hi - lo), soft_window);
    const std::size_t have = std::min(count, all.size() - first);
    std::copy_n(llr.begin() + static_cast<std::ptrdiff_t>((first - lo) * bits_per_symbol),
                have * bits_per_symbol, out.begin());
    return out;
}

// Normalised correlation of the sync bits with the symbols from first (as
// the plug-in reported them), read in orientation o.
double sync_score(std::span<const SymbolPhasors> all, std::size_t first, Orientation o) {
    double dot = 0, energy = 0;
    for (std::size_t s = 0; s < sync_symbols; ++s) {
        SymbolPhasors p = all[first + s];
        orient(p, o);
        for (std::size_t t = 0; t < data_tones; ++t) {
            const float x[2] = {word0_projection(p.re[t], p.im[t]),
                                word1_projection(p.re[t], p.im[t])};
            for (std::size_t w = 0; w < 2; ++w) {
                const double sign =
                    sync_table[s * bits_per_symbol + w * data_tones + t] ? 1.0 : -1.0;
                dot += sign * x[w];
                energy += static_cast<double>(x[w]) * x[w];
            }
        }
    }
    return energy > 0 ? dot / std::sqrt(energy) : 0.0;
}

// How much more likely the metrics are if the expected bits were sent than
// if any bits were: the sum over the bits of log(2 P(bit | metric)), with
// every metric taken as at most evidence_limit sure. Above 0 where the bits
// were sent (unless a third of them or more read wrong), below 0 where
// others were, 0 where nothing was received. The limit keeps a metric that
// claims too much from outweighing the rest.
double evidence(std::span<const float> llr, std::span<const uint8_t> bits) {
    double sum = 0;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        const double agree = std::clamp(static_cast<double>(bits[i] ? llr[i] : -llr[i]),
                                        -evidence_limit, evidence_limit);
        sum += std::log(2.0) - std::log1p(std::exp(-agree));
    }
    return sum;
}

}  // namespace

// Nothing beyond what the header announced (or the sync search) is kept.
std::size_t Decoder::limit() const {
    return rate_ ? end_ : max_late_lock + max_sync_offset + symbol_of_data(header_spacing);
}

void Decoder::tones(uint32_t index, bool reference, const ToneValues &values) {
    if (gave_up_ || (reference && index != 0)) return;
    const std::size_t at = max_late_lock + index - (reference ? 1 : 0);
    if (at >= limit() || at < tones_.size()) return;
    tones_.resize(at);
    tones_.push_back(values);
    tones_.back().present = true;
    turn_.add(tones_);
}

void Decoder::symbol(uint32_t index, const SymbolPhasors &phasors) {
    if (gave_up_) return;
    const std::size_t at = max_late_lock + index;
    if (at >= limit() || at < symbols_.size()) return;
    symbols_.resize(at, SymbolPhasors{});
    symbols_.push_back(phasors);
    if (!rate_) try_sync(false);
    if (rate_) decode_ready(false);
}

void Decoder::end() {
    if (!gave_up_ && !rate_) try_sync(true);
    if (rate_) decode_ready(true);
    gave_up_ = true;
}

namespace {

// A sync at p has its header copies at p + sync_symbols and at
// p + second_copy_offset().
std::size_t second_copy_offset() {
    return symbol_of_data(header_spacing) - header_symbols;
}

// The latest place a sync can lie.
constexpr std::size_t latest_sync = max_late_lock + max_sync_offset;

// Which header copies of a sync: a set of these flags.
constexpr unsigned first_copy = 1u, second_copy = 2u, both_copies = first_copy | second_copy;

// A place the sync may lie, with the sense of rotation its phasors are
// read in and how well the sync word correlates there.
struct SyncCandidate {
    double score;
    std::size_t position;
    Orientation orientation;
};

}  // namespace

void Decoder::try_sync(bool final) {
    // Both header copies of the latest possible sync are waited for.
    if (!final && symbols_.size() < latest_sync + second_copy_offset() + header_symbols) {
        try_newest_sync();
        return;
    }
    if (try_best_syncs() || try_late_lock()) return;
    gave_up_ = true;
}

// Meanwhile the newest place whose two header copies are both in is tried
// at once (in the orientation its sync word favours), so that a short
// transmission is decoded, and the carrier hold given up, before it ends.
void Decoder::try_newest_sync() {
    const std::size_t second = second_copy_offset();
    if (symbols_.size() < max_late_lock + second + header_symbols) return;
    const std::size_t p = symbols_.size() - second - header_symbols;
    if (p < max_late_lock) return;
    Orientation best = orientation_;
    double best_score = -1e300;
    for (const Orientation o : orientations())
        if (const double v = sync_score(symbols_, p, o); v > best_score)
            std::tie(best, best_score) = std::pair(o, v);
    set_orientation(best);
    decode_header(p, both_copies);
}

// Syncs received whole, best correlation first. The phasors' orientation
// is taken from the sync word too: a plug-in that reports the conjugate of
// each phasor is decoded as well, and so is a lock a quarter of the symbol
// rate off frequency.
bool Decoder::try_best_syncs() {
    std::vector<SyncCandidate> candidates;
    for (std::size_t p = max_late_lock; p <= latest_sync && p + sync_symbols <= symbols_.size();
         ++p) {
        if (!copies_at(p)) continue;
        for (const Orientation o : orientations())
            candidates.push_back({sync_score(symbols_, p, o), p, o});
    }
    const std::size_t tried = std::min(sync_candidates, candidates.size());
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(tried),
                      candidates.end(), [](const SyncCandidate &a, const SyncCandidate &b) {
                          return a.score > b.score;
                      });
    for (std::size_t c = 0; c < tried; ++c) {
        set_orientation(candidates[c].orientation);
        if (try_position(candidates[c].position, true)) return true;
    }
    return false;
}

// A late lock: the sync went by (in part or whole) before the first
// symbol; the header copies that were received say whether it lay there,
// the latest first.
bool Decoder::try_late_lock() {
    for (std::size_t late = 1; late <= max_late_lock; ++late)
        for (const Orientation o : orientations()) {
            set_orientation(o);
            if (try_position(max_late_lock - late, false)) return true;
        }
    return false;
}

// Per position: both copies combined, then each alone (a copy lost in a
// fade only adds noise to the sum). Without the sync word to place it, a
// first copy alone could as well be the second copy of a sync 54 symbols
// earlier: there the second copy must take part.
bool Decoder::try_position(std::size_t p, bool placed) {
    const unsigned have = copies_at(p);
    for (const unsigned copies : {both_copies, first_copy, second_copy})
        if ((placed || copies & second_copy) && (copies & have) == copies &&
            decode_header(p, copies))
            return true;
    return false;
}

// One of a sync's header copies must have been received whole.
bool Decoder::header_received_at(std::size_t at) const {
    return at >= max_late_lock && at + header_symbols <= symbols_.size();
}

unsigned Decoder::copies_at(std::size_t p) const {
    return (header_received_at(p + sync_symbols) ? first_copy : 0u) |
           (header_received_at(p + second_copy_offset()) ? second_copy : 0u);
}

bool Decoder::decode_header(std::size_t p, unsigned copies) {
    std::vector<float> llr(header_symbols * bits_per_symbol, 0.0f);
    for (const unsigned copy : {first_copy, second_copy}) {
        if (!(copies & copy)) continue;
        const std::size_t at = p + (copy == second_copy ? second_copy_offset() : sync_symbols);
        const auto part = stored_metrics(at, header_symbols);
        for (std::size_t i = 0; i < llr.size(); ++i) llr[i] += part[i];
    }
    std::array<uint8_t, header_bytes> h{};
    conv_decode(header_code, gather(llr, coded_bits(header_code, header_bytes)), h);
    const uint16_t crc = static_cast<uint16_t>(h[4] | h[5] << 8);
    if (crc != crc16(std::span<const uint8_t>(h.data(), 4))) return false;
    const Rate *rate = find_rate(h[3]);
    const std::size_t length = std::size_t{h[0]} | std::size_t{h[1]} << 8 | std::size_t{h[2]} << 16;
    if (!rate || rate->bitrate != bitrate_ || length > max_payload) return false;
    rate_ = rate;
    offset_ = best_placement(p, h);
    length_ = length;
    blocks_ = layout(*rate_, length_);
    end_ = offset_ + transmission_symbols(*rate_, length_);
    return true;
}

// The stored phasors stay as they came: the sync and late-lock searches
// try every orientation in turn, and turning all of them for each try
// cost more than a tenth of a receive with every setting.
void Decoder::set_orientation(Orientation o) {
    orientation_ = o;
}

std::vector<SymbolPhasors> Decoder::oriented(std::size_t first, std::size_t end) const {
    end = std::min(end, symbols_.size());
    std::vector<SymbolPhasors> out;
    if (first >= end) return out;
    out.assign(symbols_.begin() + static_cast<std::ptrdiff_t>(first),
               symbols_.begin() + static_cast<std::ptrdiff_t>(end));
    for (auto &symbol : out) orient(symbol, orientation_);
    return out;
}

// The two header copies are the same bits: where the sync word or one
// copy was lost, the other copy alone can pass for the copy it is not, a
// header spacing off. The sync word and the copy that the two places do
// not share tell them apart.
std::size_t Decoder::best_placement(std::size_t p, std::span<const uint8_t> h) const {
    const std::size_t second = symbol_of_data(header_spacing) - header_symbols;
    const std::size_t shift = second - sync_symbols;
    std::vector<uint8_t> bits;
    place(conv_encode(header_code, h), header_symbols, bits);
    // The evidence for the sync at q and the header copy copy symbols on.
    auto for_place = [&](std::size_t q, std::size_t copy) {
        return evidence(stored_metrics(q, sync_symbols), sync_table) +
               evidence(stored_metrics(q + copy, header_symbols), bits);
    };
    std::size_t best = p;
    double best_margin = 0;
    if (p >= shift)
        if (const double m = for_place(p - shift, sync_symbols) - for_place(p, second); m > 0)
            std::tie(best, best_margin) = std::pair(p - shift, m);
    if (for_place(p + shift, second) - for_place(p, sync_symbols) > best_margin) best = p + shift;
    return best;
}

std::vector<float> Decoder::stored_metrics(std::size_t first, std::size_t count) const {
    if (tones_.empty()) {
        // metrics() reads no further than the window around the symbols.
        const std::size_t from = first > soft_window ? first - soft_window : 0;
        return metrics(oriented(from, first + count + soft_window), first - from, count,
                       max_late_lock > from ? max_late_lock - from : 0);
    }
    return tone_soft_bits(tones_, first, count, orientation_, tone_window, tone_noise(first, count),
                          &turn_);
}

double Decoder::tone_noise(std::size_t first, std::size_t count) const {
    const std::size_t lo = std::max(max_late_lock, first > soft_window ? first - soft_window : 0);
    const std::size_t hi = std::min(symbols_.size(), first + count + soft_window);
    return hi > lo ? phasor_noise(oriented(lo, hi)) : 0.0;
}

TurboBlock Decoder::turbo_block(const Block &b) const {
    // From the symbol each block's first is compared with to its last.
    const std::size_t from = offset_ + symbol_of_data(b.first_symbol) - 1;
    const std::size_t to = offset_ + symbol_of_data(b.first_symbol + b.symbols - 1) + 1;
    TurboBlock tb;
    tb.noise = std::max(tone_noise(from + 1, to - from - 1), 1e-30);
    tb.orientation = orientation_;
    tb.values.resize(to - from);
    tb.data_symbol.assign(to - from, -1);
    tb.channel.resize(to - from);
    for (std::size_t d = 0; d < b.symbols; ++d)
        tb.data_symbol[offset_ + symbol_of_data(b.first_symbol + d) - from] = static_cast<long>(d);
    // The values and the channel as tone_soft_bits() takes them: the
    // drift taken out, the channel's phase made continuous over the block.
    const std::size_t lo = from > tone_window ? from - tone_window : 0;
    const std::size_t hi = std::min(tones_.size(), to + tone_window);
    if (hi <= from) return tb;
    std::vector<ToneValues> span(tones_.begin() + static_cast<std::ptrdiff_t>(lo),
                                 tones_.begin() + static_cast<std::ptrdiff_t>(hi));
    remove_tone_drift(span, turn_.drift(hi));
    for (std::size_t s = from; s < std::min(to, hi); ++s) tb.values[s - from] = span[s - lo];
    std::vector<std::complex<double>> h;
    for (std::size_t t = 0; t < data_tones; ++t) {
        h = tone_channel(span, t, tone_window, tb.noise);
        const auto block = std::span(h).subspan(from - lo, std::min(to, hi) - from);
        unwrap_quarter_turns(block);
        for (std::size_t k = 0; k < block.size(); ++k) tb.channel[k][t] = block[k];
    }
    return tb;
}

// Metrics of data symbols [first, first + count), the second header copy
// and the symbols a late lock missed left out of the tone statistics.
std::vector<float> Decoder::data_metrics(std::size_t first, std::size_t count) const {
    if (!tones_.empty()) {
        // Every symbol is compared with the one sent before it, which may
        // be the second header copy's last.
        const std::size_t from = offset_ + symbol_of_data(first);
        const auto all =
            stored_metrics(from, offset_ + symbol_of_data(first + count - 1) + 1 - from);
        std::vector<float> out(count * bits_per_symbol);
        for (std::size_t d = 0; d < count; ++d)
            std::copy_n(
                all.begin() + static_cast<std::ptrdiff_t>(
                                  (offset_ + symbol_of_data(first + d) - from) * bits_per_symbol),
                bits_per_symbol, out.begin() + static_cast<std::ptrdiff_t>(d * bits_per_symbol));
        return out;
    }
    const std::size_t lo = first > soft_window ? first - soft_window : 0;
    std::vector<SymbolPhasors> data;
    std::size_t missed = 0;  // before the first received symbol (a late lock)
    for (std::size_t d = lo; d < first + count + soft_window; ++d) {
        const std::size_t s = offset_ + symbol_of_data(d);
        if (s >= symbols_.size()) break;
        if (s < max_late_lock) ++missed;
        data.push_back(symbols_[s]);
        orient(data.back(), orientation_);
    }
    return metrics(data, first - lo, count, missed);
}

bool Decoder::block_ready(const Block &b, bool final) const {
    // Symbols arrive in order: the block is whole once its last one is in.
    const auto received = [&](std::size_t d) {
        return offset_ + symbol_of_data(b.first_symbol + d) < symbols_.size();
    };
    if (received(b.symbols - 1)) return true;
    if (!final) return false;
    std::size_t have = 0;
    while (have < b.symbols && received(have)) ++have;
    return static_cast<double>(have) >= min_share * static_cast<double>(b.symbols);
}

std::vector<uint8_t> Decoder::first_pass(const Block &b) const {
    const auto llr = data_metrics(b.first_symbol, b.symbols);
    std::vector<uint8_t> payload(b.bytes);
    conv_decode(rate_->code, depuncture(*rate_, gather(llr, rate_->sent_bits(b.bytes))), payload);
    return payload;
}

void Decoder::decode_ready(bool final) {
    const bool second_pass = check_ && !tones_.empty();
    while (next_block_ < blocks_.size()) {
        const Block &b = blocks_[next_block_];
        if (!block_ready(b, final)) return;
        // A frame that runs on past the block's end is judged only where it
        // ends: the second pass weighs the block with the next block's first
        // pass behind it, so it waits for that block.
        const bool has_next = second_pass && next_block_ + 1 < blocks_.size();
        const bool next_ready = has_next && block_ready(blocks_[next_block_ + 1], final);
        if (has_next && !next_ready && !final) return;
        std::vector<uint8_t> payload = ahead_ ? std::move(*ahead_) : first_pass(b);
        ahead_.reset();
        if (next_ready) ahead_ = first_pass(blocks_[next_block_ + 1]);
        if (second_pass) {
            const auto check = [&](std::span<const uint8_t> bytes) {
                if (!ahead_) return check_(bytes);
                std::vector<uint8_t> both(bytes.begin(), bytes.end());
                both.insert(both.end(), ahead_->begin(), ahead_->end());
                return check_(both);
            };
            if (const BlockVerdict v = check(payload); v.faulty > 0)
                turbo_decode(turbo_block(b), {rate_->code, sent_coded_bits(*rate_, b.bytes)}, check,
                             v, payload, turbo_iterations);
        }
        ++next_block_;
        if (sink_) sink_(payload);
    }
}

}  // namespace chorus::robust
