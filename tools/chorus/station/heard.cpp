#include "station/heard.h"

#include "delivery/fileframes.h"
#include "modem/multireceiver.h"

namespace chorus {

namespace {

// Where a reception was heard: at its lock, else the tune tones' mean.
HeardReception heard_from(const ReceptionReport &r) {
    HeardReception h{
        .from_s = r.found_at, .to_s = r.lost_at, .locked = r.locked, .offset_hz = 0, .tone_hz = {}};
    if (r.locked) {
        h.offset_hz = r.lock_offset_hz;
    } else if (!r.tune_offset_hz.empty()) {
        double sum = 0;
        for (const double v : r.tune_offset_hz) sum += v;
        h.offset_hz = sum / static_cast<double>(r.tune_offset_hz.size());
    }
    // A robust rate read from its header may run the plug-in at a bit rate
    // of its own, with tones of its own.
    if (r.robust_rate) {
        ModemParams p;
        p.robust = r.robust_rate;
        h.tone_hz = tone_grid(ModemSettings::receiver(p)).tone_hz;
    }
    return h;
}

}  // namespace

HeardRecording hear(const Plugin &plugin, const std::vector<ModemParams> &settings,
                    AudioSource &source, Spectrum &spectrum) {
    HeardRecording out;
    const auto take = [&out](Receiver::Event e, const ReceptionReport &r) {
        if (e == Receiver::Event::lost || e == Receiver::Event::timeout)
            out.receptions.push_back(heard_from(r));
    };
    MultiReceiver rx(plugin, settings, source.rate(), {nullptr, take, nullptr},
                     fileframes::max_payload);
    std::vector<int16_t> buf(4096);
    for (;;) {
        const std::size_t n = source.read(buf.data(), buf.size());
        if (n == 0) break;
        const std::span<const int16_t> block(buf.data(), n);
        rx.feed(block);
        spectrum.feed_all(block, [&out](const SpectrumLine &l) { out.lines.push_back(l); });
    }
    rx.finish();
    return out;
}

}  // namespace chorus
