# Keying a real rig: hamlib's rig daemon with its dummy rig, keyed by
# chorus send through hamlib's network model, the PTT state read back from
# the daemon during and after the transmission, after Ctrl-C in the middle
# of one, and the refusals of keying methods that cannot work.
# labels: live-audio
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.inc"
. "$here/onair.inc"

start_pulse
null_sink card 48000
start_rigctld
RIG="hamlib:2:127.0.0.1:$RIGPORT"
[ "$(rig_ptt)" = 0 ] || fail "rig keyed before anything ran"

make_data short.bin 200 3
"$CHORUS" send short.bin --device card --ptt "$RIG" --txdelay 300 --txtail 200 2>tx.log &
tx=$!
wait_ptt 30 1 || { cat tx.log >&2; fail "PTT never seen keyed while sending"; }
echo "PTT while sending: 1"
wait "$tx" || { cat tx.log >&2; fail "send failed"; }
[ "$(rig_ptt)" = 0 ] || fail "PTT left keyed after the transmission"
echo "PTT after sending: 0"

# Ctrl-C in the middle of a transmission.
make_data long.bin 3000 4
"$CHORUS" send long.bin --device card --ptt "$RIG" 2>int.log &
tx=$!
wait_ptt 30 1 || { cat int.log >&2; fail "PTT never keyed for the long send"; }
sleep 1
interrupt "$tx"
[ "$STATUS" -ne 137 ] || fail "send ignored Ctrl-C"
[ "$STATUS" -ne 0 ] || fail "an interrupted send reported success"
[ "$(rig_ptt)" = 0 ] || fail "PTT left keyed after Ctrl-C"
echo "PTT after Ctrl-C: 0"

# Keying methods that cannot work are refused before anything is sent.
expect_status 2 e1.log "$CHORUS" send short.bin --device card --ptt rts:/dev/null
grep -q "no modem control lines" e1.log || fail "a non-serial PTT port not explained"
expect_status 2 e2.log "$CHORUS" send short.bin --device card --ptt cts:/dev/ttyS0
grep -q "unknown method" e2.log || fail "an unknown PTT method not explained"
absent_port=$(free_port)
expect_status 2 e3.log "$CHORUS" send short.bin --device card --ptt "hamlib:2:127.0.0.1:$absent_port"
grep -q "cannot open hamlib rig" e3.log || fail "an absent rig daemon not explained"
