// Sends a text through a modulator and a demodulator of the plug-in and
// shows what a host sees: the carrier events, the diagnostic lines and the
// received bit stream realigned to bytes, that is the text recovered.
//
//   loopback ["text to send"]
//
// The receiver starts its bytes at the first 1 bit it decodes, which need
// not be the sender's byte boundary, so the text travels behind a sync word;
// the receiving side finds the word at any bit offset and reads on from it.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "chorus.h"

namespace {

constexpr unsigned samprate = 8000;
// The receiver spends the first 1 bit it decodes on framing; a lead byte of
// 0x01 offers it one, so that nothing of the sync word is lost to it.
const std::string lead = "\x01";
const std::string syncword = "\x55\xaa\x7e";
constexpr unsigned char endmark = 0x04;

struct host {
    std::string outgoing;
    size_t next = 0;
    std::vector<unsigned char> received;
    size_t fed = 0;  // samples given to the demodulator so far
};

int txread(void *user, unsigned char *buf, int) {
    auto *h = static_cast<host *>(user);
    if (h->next >= h->outgoing.size()) return 0;
    buf[0] = static_cast<unsigned char>(h->outgoing[h->next++]);
    return 1;
}

int rxstate(void *user, int state) {
    const auto *h = static_cast<host *>(user);
    std::printf("  %6.3f s  carrier %d\n", static_cast<double>(h->fed) / samprate, state);
    return 0;
}

int rxwrite(void *user, const unsigned char *buf, int count) {
    auto *h = static_cast<host *>(user);
    h->received.insert(h->received.end(), buf, buf + count);
    return 0;
}

void logline(void *user, int level, const char *text) {
    const auto *h = static_cast<host *>(user);
    std::printf("  %6.3f s  log %d: %s", static_cast<double>(h->fed) / samprate, level, text);
}

std::vector<int16_t> modulate(host &h) {
    int preferred = 0;
    modstate *m = modconfig(&preferred, nullptr);
    if (!m) return {};
    modsetcallbacks(m, txread, &h);
    modinit(m, samprate);
    std::vector<int16_t> audio, hop(4096);
    for (int n; (n = modmodulate(m, hop.data(), static_cast<unsigned>(hop.size()))) > 0;)
        audio.insert(audio.end(), hop.begin(), hop.begin() + n);
    modkill(m);
    audio.resize(audio.size() + samprate / 2, 0);  // half a second of silence
    return audio;
}

void demodulate(host &h, const std::vector<int16_t> &audio) {
    int preferred = 0, bitrate = 0;
    demodstate *d = demodconfig(&preferred, nullptr);
    if (!d) return;
    demodsetcallbacks(d, rxstate, rxwrite, &h);
    demodinit(d, samprate, &bitrate);
    constexpr size_t block = 64;
    for (h.fed = 0; h.fed < audio.size();) {
        const size_t n = std::min(block, audio.size() - h.fed);
        demoddemodulate(d, audio.data() + h.fed, static_cast<int>(n));
        h.fed += n;
    }
    demodkill(d);
}

// The received bytes regrouped from bit offset `shift` (bits LSB first).
std::string regroup(const std::vector<unsigned char> &bytes, int shift) {
    std::string out;
    const size_t bits = bytes.size() * 8;
    for (size_t at = static_cast<size_t>(shift); at + 8 <= bits; at += 8) {
        unsigned v = 0;
        for (unsigned i = 0; i < 8; ++i) {
            const size_t b = at + i;
            v |= ((bytes[b / 8] >> (b % 8)) & 1u) << i;
        }
        out.push_back(static_cast<char>(v));
    }
    return out;
}

std::string recover(const std::vector<unsigned char> &bytes, int &shift) {
    for (shift = 0; shift < 8; ++shift) {
        const std::string s = regroup(bytes, shift);
        const size_t start = s.find(syncword);
        if (start == std::string::npos) continue;
        const size_t from = start + syncword.size();
        return s.substr(from, s.find(static_cast<char>(endmark), from) - from);
    }
    shift = -1;
    return {};
}

}  // namespace

int main(int argc, char **argv) {
    const std::string text =
        argc > 1 ? argv[1] : "Hello from chorus: fifteen tones, one byte at a time.";
    host h;
    h.outgoing = lead + syncword + text + static_cast<char>(endmark);
    setlogger(logline, &h);

    const std::vector<int16_t> audio = modulate(h);
    std::printf("sent %zu bytes (lead, sync word, text, end mark) as %.2f s of audio at %u Hz\n",
                h.outgoing.size(), static_cast<double>(audio.size()) / samprate, samprate);
    std::printf("receiver:\n");
    demodulate(h, audio);

    int shift = -1;
    const std::string got = recover(h.received, shift);
    std::printf("received %zu bytes; ", h.received.size());
    if (shift < 0) {
        std::printf("sync word not found\n");
        return 1;
    }
    std::printf("sync word at bit offset %d\n", shift);
    std::printf("text recovered: \"%s\"\n", got.c_str());
    std::printf("%s\n", got == text ? "identical to the text sent" : "DIFFERS from the text sent");
    return got == text ? 0 : 1;
}
