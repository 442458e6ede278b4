# The whole chain through pipes of raw 16-bit samples.
. "$(dirname "$0")/common.inc"
make_data data.bin 1500 2
"$CHORUS" send data.bin -o - -q |
  "$CHORUS" channel - - --snr 14 --offset -25 --seed 3 |
  "$CHORUS" receive - --rate 8000 -o - 2>rx.log >out.bin || { cat rx.log; fail "receive failed"; }
cmp data.bin out.bin || fail "data differs"
# Raw input at another rate: 11025 Hz in, same file out.
"$CHORUS" send data.bin -o - --rate 11025 -q | "$CHORUS" receive - --rate 11025 -o out2.bin -q
cmp data.bin out2.bin || fail "data differs at 11025 Hz"
