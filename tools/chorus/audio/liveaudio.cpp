/*
 * Captures and plays mono 16-bit audio through a PulseAudio server and lists its devices. A
 * PulseState holds one connection, whose callbacks run on the mainloop's own thread. Captured
 * audio goes from on_read() through push() into a ring, and LiveSource::read() takes it out with
 * pop() under a separate mutex. Playback has no ring: LiveSink::write() puts samples straight into
 * the stream and sleeps on the mainloop until there is room, and finish() drains or abort()
 * flushes what is buffered. A lost connection sets failed, which wakes either side and becomes an
 * exception in read() or write().
 */
#include "audio/liveaudio.h"
#include "base/error.h"
#include "base/stop.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace chorus {

namespace {

// Capture keeps up to this much audio between the server's thread and the
// reader; longer stalls of the reader are counted as overruns.
constexpr unsigned capture_buffer_seconds = 4;
// Playback asks the server for this much buffered audio: long enough to
// ride out scheduling hiccups of a busy machine (200 ms still ran dry now
// and then on two loaded cores). The end of a transmission waits for the
// buffer to drain, so its length never delays the release of the
// transmitter; only Ctrl-C discards what is still in it.
constexpr unsigned playback_buffer_ms = 500;
// Capture fragments: the demodulator sees audio in steps of this length.
constexpr unsigned capture_fragment_ms = 20;

// The reason comes from the context's last error, so this must be called while ctx still exists
// and before another request can replace that error.
Error pulse_error(const std::string &what, pa_context *ctx) {
    return Error("audio: " + what + ": " +
                 (ctx != nullptr ? pa_strerror(pa_context_errno(ctx)) : "no server"));
}

// Every command that opens a device (devices, send, receive, tnc) says the
// same when no sound server answers, with what to check.
Error unreachable_server(pa_context *ctx) {
    const Error e = pulse_error("cannot reach the sound server", ctx);
    return Error(std::string(e.what()) +
                 " (is PulseAudio or PipeWire's pulse server running? "
                 "PULSE_SERVER names a server elsewhere)");
}

// Holds the mainloop lock for a scope, also when an exception leaves it.
// pa_threaded_mainloop_wait() gives the lock up while it sleeps and has it again on return, so
// callbacks can run during a wait inside such a scope.
class Lock {
public:
    explicit Lock(pa_threaded_mainloop *m) : m_(m) { pa_threaded_mainloop_lock(m_); }
    ~Lock() { pa_threaded_mainloop_unlock(m_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    pa_threaded_mainloop *m_;
};

}  // namespace

// One connection to the server, at most one stream on it. Callbacks run on
// the server's thread with the mainloop lock held.
struct PulseState {
    pa_threaded_mainloop *loop = nullptr;
    pa_context *ctx = nullptr;
    pa_stream *stream = nullptr;
    // The name asked for at first; resolve() replaces an empty name or "default" by the server's
    // actual device name.
    std::string device;
    // The device's own rate in Hz; 0 until resolve() has found the device.
    unsigned rate = 0;

    // Capture ring, guarded by ring_mutex (not the mainloop lock, so that a
    // reader never holds up the server's thread).
    std::mutex ring_mutex;
    std::condition_variable ring_cv;
    std::vector<int16_t> ring;
    // ring_head is the index of the oldest sample and ring_fill the number held; the next write
    // goes to (ring_head + ring_fill) % size.
    std::size_t ring_head = 0, ring_fill = 0;

    // The counters and failed are atomic because callers read them without taking the lock under
    // which the callbacks change them.
    std::atomic<uint64_t> overruns{0};
    std::atomic<uint64_t> underruns{0};
    std::atomic<bool> failed{false};
    bool playing = false;  // playback: inside a transmission
    // Set by the callback of the drain in LiveSink::finish(); like playing, it is touched only
    // under the mainloop lock.
    bool drained = false;

    explicit PulseState(const char *role) {
        loop = pa_threaded_mainloop_new();
        if (loop == nullptr) throw Error("audio: out of memory");
        pa_proplist *props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
        ctx = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), role, props);
        pa_proplist_free(props);
        if (ctx == nullptr) {
            pa_threaded_mainloop_free(loop);
            throw Error("audio: out of memory");
        }
        // Installed before connecting, so that no state change goes by without the signal the wait
        // below depends on.
        pa_context_set_state_callback(ctx, &PulseState::on_context, this);
        // With NOAUTOSPAWN a missing server is not started but reported as an error.
        if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
            pa_threaded_mainloop_start(loop) < 0) {
            // The error is built before close(), which clears ctx and with it the reason. close()
            // is called by hand because a constructor that throws does not get its destructor run.
            auto e = unreachable_server(ctx);
            close();
            throw e;
        }
        bool ready = false;
        {
            // The lock is confined to this block: close() below stops the loop, which must not be
            // done with the lock held.
            Lock lock(loop);
            for (;;) {
                const auto st = pa_context_get_state(ctx);
                ready = st == PA_CONTEXT_READY;
                // Connecting passes through several good states before READY; a state that is no
                // longer good means the attempt has failed, and waiting on would never end.
                if (ready || !PA_CONTEXT_IS_GOOD(st)) break;
                pa_threaded_mainloop_wait(loop);
            }
        }
        if (!ready) {
            auto e = unreachable_server(ctx);
            close();
            throw e;
        }
    }

    ~PulseState() { close(); }
    PulseState(const PulseState &) = delete;
    PulseState &operator=(const PulseState &) = delete;

    // Tears down in a fixed order: the thread is stopped first so that no callback runs alongside,
    // then stream and context go, and the loop they depend on is freed last. A second call finds
    // loop null and does nothing, so the constructor's error path and the destructor can share it.
    void close() {
        if (loop == nullptr) return;
        pa_threaded_mainloop_stop(loop);
        if (stream != nullptr) {
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
        if (ctx != nullptr) {
            pa_context_disconnect(ctx);
            pa_context_unref(ctx);
            ctx = nullptr;
        }
        pa_threaded_mainloop_free(loop);
        loop = nullptr;
    }

    // Waits for an operation under the mainloop lock.
    void wait_for(pa_operation *op) {
        // A null operation means the request was never sent, so no callback would come to end the
        // wait. The caller must hold the mainloop lock, and the request's callback must signal the
        // loop, or the wait below would sleep on.
        if (op == nullptr) throw pulse_error("request refused", ctx);
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
        pa_operation_unref(op);
    }

    // Resolves "default" and finds the device's own rate.
    void resolve(bool capture) {
        Lock lock(loop);
        if (device.empty() || device == "default") {
            struct Ctx {
                PulseState *self;
                // The query can live on the stack because wait_for() returns only when the
                // operation is no longer running.
                bool capture;
            } query{this, capture};
            wait_for(pa_context_get_server_info(
                ctx,
                [](pa_context *, const pa_server_info *i, void *u) {
                    auto *c = static_cast<Ctx *>(u);
                    if (i != nullptr) {
                        const char *n = c->capture ? i->default_source_name : i->default_sink_name;
                        // The info structure is valid only during the callback, so the name is
                        // copied. A server without a default leaves the name empty, which is
                        // reported below.
                        c->self->device = n != nullptr ? n : "";
                    }
                    pa_threaded_mainloop_signal(c->self->loop, 0);
                },
                &query));
            if (device.empty())
                throw Error(std::string("audio: the server has no "
                                        "default ") +
                            (capture ? "capture" : "playback") + " device");
        }
        // Zero marks "not found": for an unknown name the callback gets no info structure and the
        // rate stays 0, which becomes the error at the end.
        rate = 0;
        if (capture) {
            wait_for(pa_context_get_source_info_by_name(
                ctx, device.c_str(),
                [](pa_context *, const pa_source_info *i, int, void *u) {
                    auto *self = static_cast<PulseState *>(u);
                    // The callback comes once more with a null structure to end the list; the
                    // check keeps that call from being read as a device.
                    if (i != nullptr) self->rate = i->sample_spec.rate;
                    pa_threaded_mainloop_signal(self->loop, 0);
                },
                this));
        } else {
            wait_for(pa_context_get_sink_info_by_name(
                ctx, device.c_str(),
                [](pa_context *, const pa_sink_info *i, int, void *u) {
                    auto *self = static_cast<PulseState *>(u);
                    if (i != nullptr) self->rate = i->sample_spec.rate;
                    pa_threaded_mainloop_signal(self->loop, 0);
                },
                this));
        }
        if (rate == 0)
            throw Error(std::string("audio: no ") + (capture ? "capture" : "playback") +
                        " device named '" + device + "' (see chorus devices)");
    }

    void open_stream(bool capture) {
        // resolve() takes the mainloop lock itself and releases it, so it runs before the lock
        // here. It must come first, since the sample format needs the rate it finds.
        resolve(capture);
        Lock lock(loop);
        // One channel at the device's own rate, so the stream asks for no rate conversion and one
        // sample is two bytes wherever bytes are counted.
        const pa_sample_spec ss{PA_SAMPLE_S16LE, rate, 1};
        stream = pa_stream_new(ctx, capture ? "chorus receive" : "chorus send", &ss, nullptr);
        if (stream == nullptr) throw pulse_error("cannot create a stream", ctx);
        pa_stream_set_state_callback(stream, &PulseState::on_stream, this);
        pa_buffer_attr attr;
        // An all-ones value leaves the choice to the server; only fragsize for capture or tlength
        // for playback is set below.
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(-1);
        // ADJUST_LATENCY lets the server fit the device's own latency to the buffer sizes asked
        // for; DONT_MOVE keeps the stream on this device, whose name and rate were just looked up.
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        int rc = 0;
        if (capture) {
            // At 48000 Hz, 20 ms are 960 samples or 1920 bytes.
            attr.fragsize =
                static_cast<uint32_t>(pa_usec_to_bytes(capture_fragment_ms * 1000, &ss));
            // The ring gets its size before the read callback is set, since push() takes indexes
            // modulo that size. At 48000 Hz it holds 192000 samples.
            ring.assign(std::size_t{rate} * capture_buffer_seconds, 0);
            pa_stream_set_read_callback(stream, &PulseState::on_read, this);
            rc = pa_stream_connect_record(stream, device.c_str(), &attr, flags);
        } else {
            attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(playback_buffer_ms * 1000, &ss));
            // The callback writes nothing; it only wakes LiveSink::write(), which may be asleep
            // waiting for room.
            pa_stream_set_write_callback(
                stream,
                [](pa_stream *, size_t, void *u) {
                    pa_threaded_mainloop_signal(static_cast<PulseState *>(u)->loop, 0);
                },
                this);
            pa_stream_set_underflow_callback(
                stream,
                [](pa_stream *, void *u) {
                    auto *self = static_cast<PulseState *>(u);
                    // The buffer also runs empty between transmissions; only inside one does that
                    // count as an underrun.
                    if (self->playing) ++self->underruns;
                },
                this);
            rc = pa_stream_connect_playback(stream, device.c_str(), &attr, flags, nullptr, nullptr);
        }
        if (rc < 0) throw pulse_error("cannot open '" + device + "'", ctx);
        // Connecting only starts the request; on_stream() signals each state change and this loop
        // looks at the state again. On a throw the stream stays with PulseState, whose close()
        // releases it.
        for (;;) {
            const auto st = pa_stream_get_state(stream);
            if (st == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(st)) throw pulse_error("cannot open '" + device + "'", ctx);
            pa_threaded_mainloop_wait(loop);
        }
    }

    static void on_context(pa_context *c, void *u) {
        auto *self = static_cast<PulseState *>(u);
        // Also true when the connection is closed on purpose. The signal follows in either case,
        // as waiters need to see good states too.
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) self->fail();
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    static void on_stream(pa_stream *s, void *u) {
        auto *self = static_cast<PulseState *>(u);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) self->fail();
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    void fail() {
        {
            // The flag is set under ring_mutex so that it cannot slip in between pop()'s test and
            // its sleep, where the notification would be lost.
            std::lock_guard g(ring_mutex);
            failed = true;
        }
        ring_cv.notify_all();
    }

    static void on_read(pa_stream *s, size_t, void *u) {
        auto *self = static_cast<PulseState *>(u);
        const void *data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0) {
            // Zero bytes means that nothing is buffered, and then there is no fragment to drop. A
            // hole has a null pointer but a length, and must be dropped like data or the loop
            // would meet it again.
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
            if (data == nullptr)
                self->overruns += bytes / 2;  // a hole: the server lost audio
            else
                self->push(static_cast<const int16_t *>(data), bytes / 2);
            pa_stream_drop(s);
        }
    }

    // Never waits for the reader: what does not fit is cut from the end of the new block and
    // counted, and older audio stays. With room for 500 samples, a block of 960 stores 500 and
    // adds 460 to overruns.
    void push(const int16_t *in, std::size_t n) {
        {
            std::lock_guard g(ring_mutex);
            const std::size_t cap = ring.size();
            const std::size_t room = cap - ring_fill;
            if (n > room) {
                overruns += n - room;
                n = room;
            }
            for (std::size_t i = 0; i < n; ++i) ring[(ring_head + ring_fill + i) % cap] = in[i];
            ring_fill += n;
        }
        ring_cv.notify_one();
    }

    // Returns up to n samples, as soon as there are any. Audio still in the ring is handed out
    // even after a failure or a stop request; for n above 0, a result of 0 means one of these has
    // happened and the ring is empty.
    std::size_t pop(int16_t *out, std::size_t n) {
        std::unique_lock g(ring_mutex);
        // The wait is cut into 50 ms steps because a stop request does not notify ring_cv; it is
        // noticed at the next step.
        while (ring_fill == 0 && !failed && !stop_requested())
            ring_cv.wait_for(g, std::chrono::milliseconds(50));
        const std::size_t k = std::min(n, ring_fill);
        const std::size_t cap = ring.size();
        for (std::size_t i = 0; i < k; ++i) out[i] = ring[(ring_head + i) % cap];
        ring_head = (ring_head + k) % cap;
        ring_fill -= k;
        return k;
    }
};

std::vector<DeviceInfo> list_devices() {
    PulseState s("chorus devices");
    std::vector<DeviceInfo> out;
    std::string default_sink, default_source;
    // Declared after s, so it is released before s is destroyed; close() must not stop the loop
    // with the lock held.
    Lock lock(s.loop);
    struct Ctx {
        PulseState *self;
        std::vector<DeviceInfo> *out;
        std::string *dsink, *dsource;
    } query{&s, &out, &default_sink, &default_source};
    // The defaults are asked for first, because the two list callbacks compare each device's name
    // with them to mark the default one.
    s.wait_for(pa_context_get_server_info(
        s.ctx,
        [](pa_context *, const pa_server_info *i, void *u) {
            auto *c = static_cast<Ctx *>(u);
            if (i != nullptr) {
                *c->dsink = i->default_sink_name ? i->default_sink_name : "";
                *c->dsource = i->default_source_name ? i->default_source_name : "";
            }
            pa_threaded_mainloop_signal(c->self->loop, 0);
        },
        &query));
    s.wait_for(pa_context_get_sink_info_list(
        s.ctx,
        [](pa_context *, const pa_sink_info *i, int eol, void *u) {
            auto *c = static_cast<Ctx *>(u);
            // The callback runs once per device with eol 0, then once with eol non-zero to end the
            // list, or to report an error, without a device.
            if (eol == 0 && i != nullptr)
                c->out->push_back({i->name, i->description ? i->description : "", false,
                                   i->name == *c->dsink, i->sample_spec.rate,
                                   i->sample_spec.channels});
            pa_threaded_mainloop_signal(c->self->loop, 0);
        },
        &query));
    s.wait_for(pa_context_get_source_info_list(
        s.ctx,
        [](pa_context *, const pa_source_info *i, int eol, void *u) {
            auto *c = static_cast<Ctx *>(u);
            if (eol == 0 && i != nullptr)
                c->out->push_back({i->name, i->description ? i->description : "", true,
                                   i->name == *c->dsource, i->sample_spec.rate,
                                   i->sample_spec.channels});
            pa_threaded_mainloop_signal(c->self->loop, 0);
        },
        &query));
    return out;
}

LiveSource::LiveSource(const std::string &device) : s_(std::make_unique<PulseState>("chorus")) {
    // The device must be set before open_stream(), which resolves it. If opening throws, s_ is
    // already a complete member and its destructor closes the connection.
    s_->device = device;
    s_->open_stream(true);
}

LiveSource::~LiveSource() = default;
unsigned LiveSource::rate() const {
    return s_->rate;
}
uint64_t LiveSource::overruns() const {
    return s_->overruns;
}
std::string LiveSource::describe() const {
    return s_->device + " (sound device, " + std::to_string(s_->rate) + " Hz)";
}

std::size_t LiveSource::read(int16_t *out, std::size_t n) {
    // Returns before pop(), so that a result of 0 below cannot simply come from a request for
    // nothing.
    if (n == 0) return 0;
    const std::size_t got = s_->pop(out, n);
    // The server going away mid-capture is a read error, not the end of a
    // recording.
    if (got == 0 && s_->failed && !stop_requested())
        throw Error("audio: capture from '" + s_->device + "' failed: the sound server went away");
    return got;
}

LiveSink::LiveSink(const std::string &device) : s_(std::make_unique<PulseState>("chorus")) {
    s_->device = device;
    s_->open_stream(false);
}

LiveSink::~LiveSink() {
    // Lets audio already written play out before the connection closes. A destructor must not
    // throw, so errors end here; after finish() or abort() the call returns at once.
    try {
        finish();
    } catch (const std::exception &) {}
}

unsigned LiveSink::rate() const {
    return s_->rate;
}
uint64_t LiveSink::underruns() const {
    return s_->underruns;
}
std::string LiveSink::describe() const {
    return s_->device + " (sound device, " + std::to_string(s_->rate) + " Hz)";
}

void LiveSink::write(std::span<const int16_t> samples) {
    Lock lock(s_->loop);
    // From here on an empty buffer counts as an underrun, until finish() or abort() clears the
    // flag.
    s_->playing = true;
    const auto *p = reinterpret_cast<const uint8_t *>(samples.data());
    std::size_t bytes = samples.size_bytes();
    while (bytes > 0) {
        // Checked again after every wait, since the wake-up may come from a failure as well as
        // from free room.
        if (s_->failed)
            throw Error("audio: playback on '" + s_->device +
                        "' failed: " + pa_strerror(pa_context_errno(s_->ctx)));
        // The rest of the block is given up without an error; the caller has to look at the stop
        // request itself.
        if (stop_requested()) return;
        std::size_t room = pa_stream_writable_size(s_->stream);
        if (room == static_cast<std::size_t>(-1)) throw pulse_error("playback", s_->ctx);
        if (room == 0) {
            // Sleeps with the lock released until a callback signals, normally the write callback
            // when the server wants more.
            pa_threaded_mainloop_wait(s_->loop);
            continue;
        }
        // Rounded down to an even number of bytes so that no 16-bit sample is split: room for 1921
        // bytes becomes 1920.
        room = std::min(room, bytes) & ~std::size_t{1};
        // Without a free callback the library copies the data, so the caller may reuse its buffer
        // once write() returns.
        if (pa_stream_write(s_->stream, p, room, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            throw pulse_error("playback", s_->ctx);
        p += room;
        bytes -= room;
    }
}

void LiveSink::finish() {
    Lock lock(s_->loop);
    // Nothing has been written since the last finish() or abort(), so there is nothing to drain.
    if (!s_->playing) return;
    // The end of a transmission is not an underrun.
    s_->playing = false;
    if (s_->failed) return;
    // Cleared before the request, or the value left by an earlier transmission would end the wait
    // at once.
    s_->drained = false;
    pa_operation *op = pa_stream_drain(
        s_->stream,
        [](pa_stream *, int, void *u) {
            auto *self = static_cast<PulseState *>(u);
            self->drained = true;
            pa_threaded_mainloop_signal(self->loop, 0);
        },
        s_.get());
    if (op == nullptr) throw pulse_error("playback", s_->ctx);
    // The failed and state tests end the wait when the connection breaks or the drain is cancelled
    // and its callback may never come.
    while (!s_->drained && !s_->failed && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
        pa_threaded_mainloop_wait(s_->loop);
    pa_operation_unref(op);
}

void LiveSink::abort() {
    Lock lock(s_->loop);
    // Cleared before the flush, so that the emptied buffer is not counted as an underrun and a
    // later finish(), also the destructor's, does not wait for a drain.
    s_->playing = false;
    if (!s_->failed)
        if (pa_operation *op = pa_stream_flush(s_->stream, nullptr, nullptr))
            pa_operation_unref(op);
}

}  // namespace chorus
