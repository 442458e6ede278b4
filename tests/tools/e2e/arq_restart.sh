# A listener stopped and started again in the middle of a session: the
# caller's next poll is answered with "call again", the caller calls at
# once, and the file arrives whole from what the listener kept, without
# the caller giving up or sending the file again from the start.
# labels: live-audio long-session
# processors: 2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.inc"
. "$here/onair.inc"
. "$here/arq.inc"

arq_air --snr 30
make_data data.bin 12000 23
arq_listen
"$CHORUS" arq send --call N0CALL --to W1AW --capture-device a_rx.monitor \
  --playback-device a_tx data.bin --reply-wait 3 >A.out 2>A.log &
A_PID=$!
started $A_PID
wait_until 120 grep -q "answer to burst 1:" A.log || { cat A.log B.log >&2; fail "no first answer"; }
interrupt "$B_PID"
[ -n "$(ls inbox/*.chorus-state 2>/dev/null)" ] || fail "the listener kept nothing"
mv B.log B1.log
arq_listen

set +e
wait "$A_PID"
got=$?
set -e
echo "--- station A (N0CALL)"
cat A.log A.out
echo "--- station B (W1AW), then restarted"
cat B1.log B.log
[ "$got" -eq 0 ] || fail "arq send: status $got"
cmp data.bin inbox/data.bin || fail "file changed on the way"
grep -q "told to call again" B.log || fail "the restarted listener did not tell the caller"
grep -q "no longer has the session: calling again" A.log || fail "the caller did not call again"
# The second session went on from what was kept: its first answer that
# heard frames needs less than the first session's did (a burst lost on a
# busy machine is answered "not heard" and proves nothing either way).
needed() {
  sed -n 's/.*answer to burst [0-9]*: need, .*, \([0-9]*\) still needed.*/\1/p' "$1" | head -n 1
}
first=$(needed B1.log) again=$(needed B.log)
[ -n "$first" ] && [ -n "$again" ] && [ "$again" -lt "$first" ] ||
  fail "still needed at the first answer: '$first', after the restart: '$again'"
