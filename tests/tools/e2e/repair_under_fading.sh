# One sending through moderate fading loses data frames and still
# completes on its repair frames; the file is written as soon as it is
# complete, not when the audio ends.
. "$(dirname "$0")/common.inc"
make_data data.bin 1500 9
# The block code, which loses frames at this S/N (robust mode would not).
"$CHORUS" send data.bin -o tx.wav --mode block 2>send.log
grep -q "12 data + 4 repair frames (30 %, 1 group)" send.log || { cat send.log; fail "repair not in the send report"; }
"$CHORUS" channel tx.wav rx.wav --fading moderate --snr 12 --seed 5 2>/dev/null
expect_status 0 rx.log "$CHORUS" receive rx.wav -d inbox -v
cmp data.bin inbox/data.bin || fail "received file differs"
data_rows=$(grep -c "frame 0/\([0-9]\|1[01]\) of" rx.log || true)
[ "$data_rows" -lt 12 ] || fail "no data frame lost: the case does not show repair at work"
last_reception=$(grep -n "carrier lost" rx.log | tail -n 1 | cut -d: -f1)
wrote=$(grep -n "^wrote" rx.log | cut -d: -f1)
[ "$wrote" -lt "$last_reception" ] || fail "file written only when the audio ended"
