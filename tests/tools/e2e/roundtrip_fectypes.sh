# A binary file through send, the channel (moderate S/N, an offset) and
# receive, byte for byte, at each block code.
. "$(dirname "$0")/common.inc"
make_data data.bin 2000 1
# Reed-Muller, BCH and Hamming at 12 dB; the uncoded waveform needs more.
for case in "3 12" "2 12" "1 12" "0 20"; do
  set -- $case
  fec=$1 snr=$2
  "$CHORUS" send data.bin -o tx$fec.wav --fectype "$fec" -q
  "$CHORUS" channel tx$fec.wav rx$fec.wav --snr "$snr" --offset 37.5 --seed 11
  expect_status 0 rx$fec.log "$CHORUS" receive rx$fec.wav -o out$fec.bin --fectype "$fec"
  cmp data.bin out$fec.bin || fail "fectype $fec: data differs"
  grep -q "frequency offset +37" rx$fec.log || { cat rx$fec.log; fail "fectype $fec: offset not reported"; }
done
