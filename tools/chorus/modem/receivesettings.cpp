/*
 * Turns the operator's options into an ordered list of demodulator settings, and words the hint
 * for a strong signal that decoded nothing with them. receive_settings() builds the list and
 * carried_at() drops what the sample rate cannot hold. narrowing_options() makes the strings that
 * mismatch_hint() later takes apart, so the two must agree on their form.
 */
#include "modem/receivesettings.h"

#include <algorithm>

namespace chorus {

namespace {

// Strongest first: the default code, then the others in falling strength.
constexpr int block_codes[] = {3, 2, 1, 0};
constexpr const char *code_names[] = {"none", "Hamming(15,11)", "BCH(15,7)", "Reed-Muller(15,5)"};

bool given(const ModemParams &p, ModemParams::Item item) {
    return p.values[item].has_value();
}

ModemParams with_fectype(ModemParams p, int fectype) {
    p.robust = nullptr;
    p.values[ModemParams::fectype] = std::to_string(fectype);
    return p;
}

}  // namespace

std::vector<ModemParams> receive_settings(const ModemParams &p, bool mode_given) {
    if (mode_given && p.robust) return {p};
    std::vector<ModemParams> out;
    if (given(p, ModemParams::fectype)) {
        ModemParams block = p;
        block.robust = nullptr;
        out.push_back(block);
    } else {
        for (const int code : block_codes) out.push_back(with_fectype(p, code));
    }
    // A mode given here is the block mode, as a robust one returned above. Depth alone still runs
    // all four codes, each at that depth.
    const bool block_only =
        mode_given || given(p, ModemParams::fectype) || given(p, ModemParams::depth);
    if (block_only) return out;
    // One demodulator per plug-in bit rate decodes every robust rate of it.
    const unsigned bitrate = ModemSettings::receiver(p).bitrate;
    // Bit rates that already have a demodulator: the first robust rate of each stands for the
    // others.
    std::vector<unsigned> rates_done;
    for (const robust::Rate &r : robust::rates()) {
        if (given(p, ModemParams::bitrate) && r.bitrate != bitrate) continue;
        if (std::find(rates_done.begin(), rates_done.end(), r.bitrate) != rates_done.end())
            continue;
        rates_done.push_back(r.bitrate);
        ModemParams robust = p;
        // The setting keeps this pointer after the loop, so the table behind robust::rates() must
        // outlive it.
        robust.robust = &r;
        robust.values[ModemParams::bitrate].reset();
        out.push_back(robust);
    }
    return out;
}

std::vector<ModemParams> carried_at(std::vector<ModemParams> settings, unsigned rate) {
    std::erase_if(settings, [rate](const ModemParams &p) {
        // A rate of exactly twice the band edge is kept: an edge at 3000 Hz needs at least 6000.
        // The order stays, and the result may be empty.
        return rate < 2 * ModemSettings::receiver(p).band_edge_hz();
    });
    return settings;
}

std::vector<std::string> narrowing_options(const ModemParams &p, bool mode_given) {
    std::vector<std::string> out;
    // Each string is the option, one space and its value; mismatch_hint() cuts at that first space
    // to get the bare option.
    if (mode_given) out.push_back(std::string("--mode ") + (p.robust ? p.robust->name : "block"));
    for (const auto item : {ModemParams::fectype, ModemParams::depth, ModemParams::bitrate})
        if (given(p, item))
            out.push_back(std::string("--") + ModemParams::names[item] + " " + *p.values[item]);
    return out;
}

std::string describe_setting(const ModemParams &params, const robust::Rate *rate) {
    const ModemSettings s = ModemSettings::receiver(params);
    if (s.robust) return std::string("mode ") + (rate ? rate : s.robust)->name;
    std::string text = "fectype " + std::to_string(s.fectype) + " (" +
                       code_names[std::clamp(s.fectype, 0, 3)] + ")";
    const ModemSettings defaults;
    if (s.depth != defaults.depth) text += ", depth " + std::to_string(s.depth);
    if (s.bitrate != defaults.bitrate) text += ", " + std::to_string(s.bitrate) + " bit/s";
    return text;
}

std::optional<std::string> mismatch_hint(const ReceptionReport &r,
                                         const std::vector<std::string> &narrowed_by) {
    if (narrowed_by.empty() || !r.locked || r.frames_good > 0 || r.snr.empty()) return {};
    std::vector<Snr> sorted = r.snr;
    std::sort(sorted.begin(), sorted.end(),
              [](const Snr &a, const Snr &b) { return a.rank() < b.rank(); });
    // With an even count this is the upper of the two middle figures: of four, the third.
    const Snr &median = sorted[sorted.size() / 2];
    if (median.rank() < strong_snr_db) return {};
    std::string options;
    // Three options join as "--mode block, --fectype 2 and --depth 4"; the second loop joins the
    // same list without the values.
    for (std::size_t i = 0; i < narrowed_by.size(); ++i)
        options += (i == 0 ? "" : i + 1 == narrowed_by.size() ? " and " : ", ") + narrowed_by[i];
    std::string names;
    for (std::size_t i = 0; i < narrowed_by.size(); ++i)
        names += (i == 0                        ? ""
                  : i + 1 == narrowed_by.size() ? " and "
                                                : ", ") +
                 narrowed_by[i].substr(0, narrowed_by[i].find(' '));
    // Another code is suggested only when the code was the sole thing fixed.
    const bool code_only = narrowed_by.size() == 1 && narrowed_by[0].starts_with("--fectype");
    return "a strong signal (S/N " + median.text(0) + " dB) decoded nothing with " + options +
           "; the sender may use " + (code_only ? "another code" : "other settings") +
           ": try without " + names;
}

}  // namespace chorus
