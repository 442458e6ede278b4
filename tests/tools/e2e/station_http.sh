# The station page's server against hostile requests: downloads cannot
# leave the received files, uploads are bounded and need the page's own
# header, a station not allowed to send refuses, viewers are capped and a
# viewer that stops reading is dropped.
# labels: live-audio
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.inc"
. "$here/onair.inc"

start_pulse
null_sink quiet 8000
mkdir inbox
echo "not received over the air" >inbox/secret.txt

"$CHORUS" receive --device quiet.monitor -d inbox --web 0 --web-send --send-device quiet --web-viewers 3 \
  2>sending.log &
started $!
"$CHORUS" receive --device quiet.monitor -d inbox --web 0 2>listening.log &
started $!
for log in sending.log listening.log; do
  wait_until 20 grep -q "station page: http" $log || { cat $log >&2; fail "page did not start"; }
done
# Not on a terminal: no tuning line drawn into the log.
if grep -q "$(printf '\033')" sending.log; then fail "terminal codes written to a file"; fi
SENDING=$(sed -n 's/^station page: \(http[^ ]*\).*/\1/p' sending.log)
LISTENING=$(sed -n 's/^station page: \(http[^ ]*\).*/\1/p' listening.log)

SENDING="$SENDING" LISTENING="$LISTENING" /usr/bin/python3 "$here/station_http.py" || {
  cat sending.log >&2
  fail "hostile requests"
}
[ "$(ls inbox)" = "secret.txt" ] || fail "something was written: $(ls inbox)"
echo "station http ok"
