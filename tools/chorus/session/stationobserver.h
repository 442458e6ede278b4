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
#include <string_view>
#include <vector>

#include "audio/audio.h"
#include "keying/ptt.h"
#include "modem/modem.h"

namespace chorus {

// A session between two stations (ARQ) as its displays show it: words and
// figures made by the station that runs it. Names came over the air.
struct SessionView {
    struct File {
        std::string name;
        uint64_t bytes = 0;   // 0 while not known
        std::string state;    // "sending", "complete, 412 bit/s net", ...
        uint32_t needed = 0;  // frames the receiving end still needs, 0 when not known
    };
    std::string role;     // "caller" or "listener"
    std::string peer;     // the other station, "" outside a session
    unsigned id = 0;      // the session's number
    std::string state;    // what the station does now, in a few words
    std::string turn;     // "ours", "theirs", or "" outside a session
    std::string setting;  // the name of the setting the file data goes at
    ModemSettings modem;  // that setting, for the tone grid
    // Bits of file frames that arrived per second since the first burst;
    // negative before there is a figure.
    double throughput_bps = -1;
    std::vector<File> files;
};

class StationObserver {
public:
    virtual ~StationObserver() = default;
    // Audio as captured, before the demodulator.
    virtual void audio(std::span<const int16_t> /*samples*/) {}
    // The receiver's carrier events with its report so far.
    virtual void receiver(Receiver::Event /*e*/, const ReceptionReport & /*report*/) {}
    // A received file written to path.
    virtual void file(const std::string & /*path*/, uint64_t /*bytes*/) {}
    // A packet heard (sent false) or transmitted, as the station's monitor
    // shows it, and its length in bytes.
    virtual void packet(bool /*sent*/, std::string_view /*text*/, std::size_t /*bytes*/) {}
    // The transmitter keyed or released.
    virtual void keying(bool /*on*/) {}
    // A session's state, when it changes and now and then while it runs.
    virtual void session(const SessionView & /*view*/) {}
    // A line of the station's log.
    virtual void note(std::string_view /*line*/) {}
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
    void packet(bool sent, std::string_view text, std::size_t bytes) override {
        for (auto *o : list_) o->packet(sent, text, bytes);
    }
    void keying(bool on) override {
        for (auto *o : list_) o->keying(on);
    }
    void session(const SessionView &v) override {
        for (auto *o : list_) o->session(v);
    }
    void note(std::string_view line) override {
        for (auto *o : list_) o->note(line);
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
