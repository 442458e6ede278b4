// What a station shows the world: events out of the receive and transmit
// paths for displays (the station page, the terminal's tuning line), so
// that no display code sits inside the sessions or the modem.
//
// Calls come from the thread that does the work (the receive loop, the
// transmit thread); an observer does its own locking and must return fast.
#ifndef CHORUS_TOOLS_STATIONOBSERVER_H
#define CHORUS_TOOLS_STATIONOBSERVER_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "keying/ptt.h"
#include "modem/modem.h"

namespace chorus {

class StationObserver {
public:
    virtual ~StationObserver() = default;
    // Audio as captured, before the demodulator.
    virtual void audio(std::span<const int16_t> /*samples*/) {}
    // The receiver's carrier events with its report so far.
    virtual void receiver(Receiver::Event /*e*/, const ReceptionReport & /*report*/) {}
    // A received file written to path.
    virtual void file(const std::string & /*path*/, uint64_t /*bytes*/) {}
    // A packet heard (sent false) or transmitted.
    virtual void packet(bool /*sent*/, std::span<const uint8_t> /*payload*/) {}
    // The transmitter keyed or released.
    virtual void keying(bool /*on*/) {}
};

// Hands every event to each of several observers, in order.
class ObserverList final : public StationObserver {
public:
    void add(StationObserver *o) {
        if (o) list_.push_back(o);
    }
    bool empty() const { return list_.empty(); }
    void audio(std::span<const int16_t> s) override {
        for (auto *o : list_) o->audio(s);
    }
    void receiver(Receiver::Event e, const ReceptionReport &r) override {
        for (auto *o : list_) o->receiver(e, r);
    }
    void file(const std::string &path, uint64_t bytes) override {
        for (auto *o : list_) o->file(path, bytes);
    }
    void packet(bool sent, std::span<const uint8_t> p) override {
        for (auto *o : list_) o->packet(sent, p);
    }
    void keying(bool on) override {
        for (auto *o : list_) o->keying(on);
    }

private:
    std::vector<StationObserver *> list_;
};

// A source that shows every block it reads to an observer.
class ObservedSource final : public AudioSource {
public:
    ObservedSource(AudioSource &inner, StationObserver &observer)
        : inner_(inner), observer_(observer) {}
    unsigned rate() const override { return inner_.rate(); }
    std::size_t read(int16_t *buf, std::size_t n) override {
        const std::size_t got = inner_.read(buf, n);
        if (got > 0) observer_.audio(std::span<const int16_t>(buf, got));
        return got;
    }
    uint64_t overruns() const override { return inner_.overruns(); }
    uint64_t underruns() const override { return inner_.underruns(); }
    std::string describe() const override { return inner_.describe(); }

private:
    AudioSource &inner_;
    StationObserver &observer_;
};

// A transmitter key that tells an observer when it keys and releases.
class ObservedPtt final : public Ptt {
public:
    ObservedPtt(Ptt &inner, StationObserver &observer) : inner_(inner), observer_(observer) {}
    void set(bool transmit) override {
        inner_.set(transmit);
        observer_.keying(transmit);
    }
    std::string describe() const override { return inner_.describe(); }

private:
    Ptt &inner_;
    StationObserver &observer_;
};

}  // namespace chorus

#endif
