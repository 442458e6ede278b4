# Transmissions that a plain demodulator misses: faint noise between them
# (the sparse +-1 samples of a dithering resampler) that passes for tune
# tones, and a sending sound card whose clock runs 300 ppm off.
. "$(dirname "$0")/common.inc"

# A dithered 48 kHz copy must decode as well as the original. The sender's
# fill symbols are seeded by the clock, and whether the dither between the
# transmissions passes for tune tones depends on the signal's tails, so the
# clock is pinned and every run sends the same audio.
command -v faketime >/dev/null || fail "faketime is not installed (scripts/setup)"
make_data small.bin 1200 5
# Frozen wall clock (the monotonic one runs on); ASan lets the preloaded
# clock come before it.
DONT_FAKE_MONOTONIC=1 ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
  faketime -f "2026-01-01 00:00:00" "$CHORUS" send small.bin -o tx8k.wav -q --txlen 5 --block 64
sox -R tx8k.wav -r 48000 tx48k.wav
for f in tx8k.wav tx48k.wav; do
  expect_status 0 rx.log "$CHORUS" receive "$f" -o out.bin
  cmp small.bin out.bin || fail "$f: data differs"
done
grep -q "no preamble in time" rx.log || fail "the dithered copy no longer shows a false start"

# Uncoded, where timing matters most; two full transmissions.
make_data long.bin 4000 6
"$CHORUS" send long.bin -o tx.wav -q --fectype 0
for ppm in 300 -300; do
  "$CHORUS" channel tx.wav rx.wav --snr 30 --ppm $ppm --seed 3
  expect_status 0 rx.log "$CHORUS" receive rx.wav -o out.bin --fectype 0
  cmp long.bin out.bin || fail "$ppm ppm: data differs"
done
