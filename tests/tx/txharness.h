// Drives a modulator instance through whole transmissions and records, per
// hop, the phase that produced it, the words it mapped and its audio.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "chorus.h"
#include "dsp/fft64.h"
#include "dsp/tables.h"
#include "iface/instances.h"

namespace txtest {

// Host byte source: hands out data[] in order, then reports no data. A
// failure can be injected once, on call number failcall (1-based).
struct bytesource {
    std::vector<uint8_t> data;
    size_t pos = 0;
    int calls = 0;
    int failcall = 0;

    static int read(void *user, unsigned char *buf, int len) {
        auto &src = *static_cast<bytesource *>(user);
        ++src.calls;
        if (len < 1 || src.calls == src.failcall || src.pos >= src.data.size()) return 0;
        buf[0] = src.data[src.pos++];
        return 1;
    }
};

inline std::vector<uint8_t> randombytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(gen() & 0xff);
    return v;
}

// The five configuration strings; empty means default (null pointer).
struct txconfig {
    std::string bitrate, depth, fectype, tunelen, prelen;
};

struct hoprecord {
    txhandlerfn phase;              // handler that ran in this hop
    int result;                     // modmodulate's return value
    const float *window;            // window that shaped the hop; null if silent
    std::array<uint32_t, 2> words;  // txwords after the hop
};

class modulator {
public:
    modulator(const txconfig &cfg, unsigned samprate, bytesource &src) {
        const std::string *items[5] = {&cfg.bitrate, &cfg.depth, &cfg.fectype, &cfg.tunelen,
                                       &cfg.prelen};
        const char *params[5];
        for (int i = 0; i < 5; ++i) params[i] = items[i]->empty() ? nullptr : items[i]->c_str();
        int preferred = 0;
        s_ = modconfig(&preferred, params);
        modsetcallbacks(s_, bytesource::read, &src);
        modinit(s_, samprate);
    }
    ~modulator() { modkill(s_); }
    modulator(const modulator &) = delete;
    modulator &operator=(const modulator &) = delete;

    txcore &tx() { return s_->txcore; }
    modstate &state() { return *s_; }

    // One modmodulate call. Appends the hop's audio to audio and the
    // resampler's float pairs as re + im to pairs; the closing hop, whose
    // samples the host discards, appends nothing.
    hoprecord hop(std::vector<int16_t> *audio = nullptr, std::vector<float> *pairs = nullptr) {
        hoprecord r{};
        r.phase = s_->txcore.txhandler;
        buf_.resize(s_->txcore.bufsize);
        r.result = modmodulate(s_, buf_.data(), static_cast<unsigned>(buf_.size()));
        r.window = shapingwindow();
        r.words = {s_->txcore.txwords[0], s_->txcore.txwords[1]};
        if (audio) audio->insert(audio->end(), buf_.begin(), buf_.begin() + r.result);
        if (pairs)
            for (int i = 0; i < r.result; ++i)
                pairs->push_back(s_->txscratch[i].re + s_->txscratch[i].im);
        return r;
    }

    // Runs hops until the transmission ends (inclusive); hard stop at limit.
    std::vector<hoprecord> transmission(std::vector<int16_t> *audio = nullptr,
                                        std::vector<float> *pairs = nullptr,
                                        size_t limit = 1000000) {
        std::vector<hoprecord> hops;
        do {
            hops.push_back(hop(audio, pairs));
        } while (hops.back().result != 0 && hops.size() < limit);
        return hops;
    }

private:
    // Which transmit window the hop's symbol went out with, told from the
    // second half it left in olablock: w[i] * x[i] with x the transform of
    // the hop's spectrum.
    const float *shapingwindow() const {
        const txcore &tx = s_->txcore;
        cplx x[fftsize];
        fft64(tx.txspec, x, nullptr);
        for (const float *w : {txtunewin, txdatawin}) {
            bool match = true, any = false;
            for (int i = rsblock; i < fftsize; ++i) {
                const float re = w[i] * x[i].re, im = w[i] * x[i].im;
                match = match && std::abs(tx.olablock[i].re - re) <= 1e-6f &&
                        std::abs(tx.olablock[i].im - im) <= 1e-6f;
                any = any || std::abs(re) > 1e-3f || std::abs(im) > 1e-3f;
            }
            if (match && any) return w;
        }
        return nullptr;
    }

    modstate *s_;
    std::vector<int16_t> buf_;
};

}  // namespace txtest
