# A path that goes silent in the middle of a transfer: the caller polls a
# bounded number of times, then gives up with the reason; the listener
# ends the session when the caller stays silent and keeps what arrived,
# so that a later session adds to it.
# labels: live-audio long-session
# processors: 2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.inc"
. "$here/onair.inc"
. "$here/arq.inc"

arq_air --snr 30
make_data data.bin 6000 23
arq_listen --idle-timeout 30
# The path to the listener dies once the first burst has been answered.
(
  wait_until 100 grep -q "answer to burst 1" B.log || exit 0
  cut_path a_tx
) &
started $!
arq_send 1 data.bin --tries 3 --reply-wait 3
arq_transcripts
grep -q "outcome: given up: no answer from W1AW after 3 tries" A.out || fail "no reason given"
grep -q "polling (try 3)" A.log || fail "the caller did not poll"
if grep -q "polling (try 4)" A.log; then fail "more tries than allowed"; fi
[ "$(rig_ptt)" = 0 ] || fail "PTT left keyed"

wait_until 60 sh -c "! kill -0 $B_PID 2>/dev/null" || fail "listener did not end the silent session"
set +e
wait "$B_PID"
status=$?
set -e
[ "$status" -eq 1 ] || fail "listener: status $status, wanted 1 for a session that did not close"
grep -q "session with N0CALL ended: N0CALL silent" B.log || fail "listener gave no reason"
ls inbox/*.chorus-state >/dev/null 2>&1 || fail "what arrived was not kept"
[ ! -e inbox/data.bin ] || fail "an incomplete file was written"
