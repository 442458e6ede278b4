// Process-wide computed tables: twiddles, shaping windows, reference tones.
// Written only by maketables, always with the same values; read everywhere.
#pragma once

constexpr int fftsize = 64;
constexpr int numtones = 15;  // data tones, tone t on bin 12 + 3t
constexpr int numtune = 4;    // tune tones: data tones 1, 5, 9, 13
constexpr int firsttonebin = 12;
constexpr int tonespacing = 3;  // bins between neighbouring data tones

// Bin of data tone t.
constexpr int tonebin(int t) {
    return firsttonebin + tonespacing * t;
}
// Data tone carrying tune tone i.
constexpr int tunetone(int i) {
    return 1 + 4 * i;
}

// A set of complex reference values held as real parts then imaginary parts.
template <int N>
struct toneset {
    float re[N];
    float im[N];
};

extern float costab[fftsize];  // cos(i*pi/32)
extern float sintab[fftsize];  // sin(i*pi/32)

extern float rxtunewin[fftsize];
extern float txtunewin[fftsize];
extern float txdatawin[fftsize];
extern float rxdatawin[fftsize];

extern toneset<numtones> syncsym;   // starting references of the data tones
extern toneset<numtune> tunetones;  // starting coefficients of the tune tones

// Builds every table above. Safe to call from any thread, any number of
// times: the tables are built exactly once, the first time.
void maketables();
