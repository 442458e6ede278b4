# The station page on both ends of an ARQ session (arq_page.py drives
# them in headless Chromium): the caller's and the listener's session,
# turn, setting, throughput and files, the session's log at the station's
# times, the received file with its link, the frequency scale and the S/N
# figures, at 1024 and 1920 px and on a phone. SCREENSHOT=FILE keeps a
# picture of the listener's page during the session.
# labels: live-audio
# processors: 2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.inc"
. "$here/onair.inc"
. "$here/arq.inc"

arq_air --snr 30
make_data data.bin 1200 23
# Not --once: the listener's page stays up after the session.
"$CHORUS" arq listen --call W1AW --capture-device b_rx.monitor --playback-device b_tx \
  -d inbox --web 0 >B.out 2>B.log &
started $!
wait_until 30 grep -q "listening" B.log || { cat B.log >&2; fail "listener did not start"; }
WEB_B=$(sed -n 's/^station page: \(http[^ ]*\).*/\1/p' B.log)

SINCE=$(date -u +%Y-%m-%dT%H:%M:%S+00:00)
"$CHORUS" arq send data.bin --call N0CALL --to W1AW --capture-device a_rx.monitor \
  --playback-device a_tx --ptt "hamlib:2:127.0.0.1:$RIGPORT" --reply-wait 3 --web 0 >A.out 2>A.log &
A_PID=$!
started $A_PID
wait_until 30 grep -q "station page: http" A.log || { cat A.log >&2; fail "the caller's page did not start"; }
WEB_A=$(sed -n 's/^station page: \(http[^ ]*\).*/\1/p' A.log)

WEB_A="$WEB_A" WEB_B="$WEB_B" SINCE="$SINCE" /usr/bin/python3 "$here/arq_page.py" || {
  arq_transcripts
  fail "the ARQ pages"
}
status=0
wait "$A_PID" || status=$?
[ "$status" -eq 0 ] || { arq_transcripts; fail "arq send: status $status"; }
cmp data.bin inbox/data.bin || fail "file changed on the way"
echo "arq web ok"
