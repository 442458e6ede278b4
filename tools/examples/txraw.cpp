// Writes one transmission of a short text, at the modulator's defaults, as
// raw 16-bit little-endian mono samples at 8000 Hz, and prints the sample
// count. Usage: txraw OUTFILE [TEXT]
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "chorus.h"

namespace {

constexpr unsigned samprate = 8000;
// modmodulate needs room for 32 x samprate / (bitrate x 16/15) + 16 samples:
// 111 at 8000 Hz and 2500 bit/s; this covers every bit rate at 8000 Hz.
constexpr unsigned buffersize = 512;

struct textsource {
    std::string text;
    size_t pos = 0;
    static int read(void *user, unsigned char *buf, int len) {
        auto &src = *static_cast<textsource *>(user);
        if (len < 1 || src.pos >= src.text.size()) return 0;
        buf[0] = static_cast<unsigned char>(src.text[src.pos++]);
        return 1;
    }
};

bool writesamples(std::FILE *f, const int16_t *samples, int count) {
    std::vector<unsigned char> bytes(2 * static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto v = static_cast<uint16_t>(samples[i]);
        bytes[2 * static_cast<size_t>(i)] = static_cast<unsigned char>(v & 0xff);
        bytes[2 * static_cast<size_t>(i) + 1] = static_cast<unsigned char>(v >> 8);
    }
    return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s OUTFILE [TEXT]\n", argv[0]);
        return 2;
    }
    textsource src;
    src.text = argc == 3 ? argv[2] : "Hello from the chorus modem.\n";
    int preferred = 0;
    modstate *s = modconfig(&preferred, nullptr);
    if (!s) {
        std::fprintf(stderr, "txraw: cannot create a modulator\n");
        return 1;
    }
    std::FILE *f = std::fopen(argv[1], "wb");
    if (!f) {
        std::fprintf(stderr, "txraw: cannot open %s: %s\n", argv[1], std::strerror(errno));
        modkill(s);
        return 1;
    }
    modsetcallbacks(s, textsource::read, &src);
    modinit(s, samprate);
    std::vector<int16_t> buf(buffersize);
    long total = 0;
    bool ok = true;
    // The call that ends the transmission returns 0; its samples are not
    // part of it.
    for (;;) {
        const int n = modmodulate(s, buf.data(), buffersize);
        if (n <= 0) break;
        ok = writesamples(f, buf.data(), n);
        if (!ok) break;
        total += n;
    }
    modkill(s);
    if (std::fclose(f) != 0 || !ok) {
        std::fprintf(stderr, "txraw: writing %s failed\n", argv[1]);
        return 1;
    }
    std::printf("%ld samples\n", total);
    return 0;
}
