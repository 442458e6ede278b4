// Audio files as users hand them in: one real transmission written by
// libsndfile in every sample format it reads, then opened with open_source
// and received. A format whose samples reach the receiver at the wrong
// scale (floats read as integers come out as silence) loses every frame.
// uses: modem (a transmitter makes the audio under test)
#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "audio/audio.h"
#include "modem/modem.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const chorus::Plugin &plugin() {
    static chorus::Plugin p(CHORUS_LIBRARY_PATH);
    return p;
}

const std::vector<Bytes> payloads = {Bytes{'f', 'o', 'r', 'm', 'a', 't'}, Bytes(60, 0x5A)};

// Half a second of silence, the transmission, half a second of silence.
std::vector<int16_t> transmission(unsigned rate) {
    chorus::hdlc::Encoder enc;
    enc.flags(4);
    for (const auto &f : payloads) enc.frame(f);
    enc.flags(2);
    chorus::Transmitter t(plugin(), chorus::ModemParams{}, rate);
    std::vector<int16_t> audio(rate / 2, 0);
    t.transmit(enc.take(), [&audio](std::span<const int16_t> s) {
        audio.insert(audio.end(), s.begin(), s.end());
    });
    audio.insert(audio.end(), rate / 2, 0);
    return audio;
}

std::vector<Bytes> receive(chorus::AudioSource &source) {
    std::vector<Bytes> frames;
    chorus::Receiver r(
        plugin(), chorus::ModemParams{}, source.rate(),
        {[&frames](std::span<const uint8_t> p, double) { frames.emplace_back(p.begin(), p.end()); },
         nullptr, nullptr});
    std::vector<int16_t> buf(1000);
    while (const std::size_t n = source.read(buf.data(), buf.size()))
        r.feed(std::span(buf.data(), n));
    r.finish();
    return frames;
}

struct Format {
    const char *name;
    const char *ext;
    int format;
    unsigned rate;
    int channels;  // the transmission goes into the last one
};

// Written as normalised floats (full scale 1.0), as audio editors and
// recorders do; libsndfile converts them to the file's sample format. The
// other channels of a multichannel file carry an unrelated tone, loud enough
// to ruin the reception if the wrong channel were read.
void write_file(const fs::path &path, const Format &f, const std::vector<int16_t> &audio) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(f.rate);
    info.channels = f.channels;
    info.format = f.format;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << f.name << ": " << sf_strerror(nullptr);
    const auto ch = static_cast<std::size_t>(f.channels);
    std::vector<float> frames(audio.size() * ch);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        for (std::size_t c = 0; c + 1 < ch; ++c) frames[i * ch + c] = i % 16 < 8 ? 0.6f : -0.6f;
        frames[i * ch + ch - 1] = static_cast<float>(audio[i]) / 32768.0f;
    }
    ASSERT_EQ(sf_writef_float(file, frames.data(), static_cast<sf_count_t>(audio.size())),
              static_cast<sf_count_t>(audio.size()));
    sf_close(file);
}

}  // namespace

TEST(AudioInput, EverySampleFormatLibsndfileReadsCarriesATransmission) {
    const Format formats[] = {
        {"WAV 16-bit", ".wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1},
        {"WAV float", ".wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1},
        {"WAV double", ".wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 8000, 1},
        {"WAV 24-bit", ".wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 8000, 1},
        {"WAV 32-bit", ".wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 8000, 1},
        {"WAV 8-bit", ".wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8000, 1},
        {"WAV a-law", ".wav", SF_FORMAT_WAV | SF_FORMAT_ALAW, 8000, 1},
        {"WAV mu-law", ".wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, 8000, 1},
        {"FLAC 16-bit", ".flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000, 1},
        {"FLAC 24-bit 48 kHz", ".flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 48000, 1},
        {"AIFF float", ".aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 8000, 1},
        {"Ogg Vorbis 48 kHz", ".ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 48000, 1},
        {"WAV stereo", ".wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 2},
        {"WAV float stereo 44.1 kHz", ".wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2},
    };
    const fs::path dir = fs::temp_directory_path() / ("chorus-audio-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (const auto &f : formats) {
        const fs::path path = dir / (std::string("in") + f.ext);
        write_file(path, f, transmission(f.rate));
        const auto source = chorus::open_source(path.string(), 8000, f.channels - 1);
        EXPECT_EQ(source->rate(), f.rate) << f.name;
        EXPECT_TRUE(receive(*source) == payloads) << f.name;
    }
    fs::remove_all(dir);
}

// A float file that cannot be measured in advance (process substitution,
// a named pipe) must not fall back to silence either.
TEST(AudioInput, FloatWavThroughAPipe) {
    const fs::path dir = fs::temp_directory_path() / ("chorus-pipe-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "in.wav", fifo = dir / "fifo.wav";
    write_file(file, {"WAV float", ".wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1},
               transmission(8000));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer(
        [&] { std::ofstream(fifo, std::ios::binary) << std::ifstream(file).rdbuf(); });
    {
        const auto source = chorus::open_source(fifo.string(), 8000);
        EXPECT_TRUE(receive(*source) == payloads);
    }
    writer.join();
    fs::remove_all(dir);
}
