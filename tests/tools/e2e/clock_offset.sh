# A file that needs several transmissions, received through a sound card
# whose clock runs 50 ppm fast: every transmission locks afresh.
. "$(dirname "$0")/common.inc"
make_data data.bin 5000 3
"$CHORUS" send data.bin -o tx.wav -q --txlen 10
"$CHORUS" channel tx.wav rx.wav --snr 15 --ppm 50 --offset 10 --seed 5
expect_status 0 rx.log "$CHORUS" receive rx.wav -o out.bin
cmp data.bin out.bin || fail "data differs"
locks=$(grep -c "locked on the preamble" rx.log)
[ "$locks" -ge 3 ] || { cat rx.log; fail "expected several transmissions, saw $locks"; }
