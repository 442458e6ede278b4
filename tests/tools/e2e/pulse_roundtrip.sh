# A file through a real sound server: one chorus plays into a null sink, a
# second records that sink's monitor, at the two common card rates at once.
# The file must arrive byte for byte, with no capture sample lost.
# labels: thread live-audio
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.inc"
. "$here/onair.inc"

start_pulse
null_sink card48 48000
null_sink card44 44100

"$CHORUS" devices >devices.txt
grep -q "card48 .*48000 Hz" devices.txt || { cat devices.txt >&2; fail "devices lacks card48"; }
grep -q "card44.monitor .*44100 Hz" devices.txt || fail "devices lacks card44.monitor"

make_data data.bin 500 11
for card in card48 card44; do
  # card48 also keeps what it heard: the recording must decode alike.
  keep=""
  [ "$card" = card48 ] && keep="--record heard-card48.wav"
  # shellcheck disable=SC2086
  "$CHORUS" receive --device "$card.monitor" -o "got-$card.bin" $keep 2>"rx-$card.log" &
  eval "rx_$card=$!"
  started $!
done
for card in card48 card44; do
  wait_until 20 grep -q "receiving from" "rx-$card.log" || { cat "rx-$card.log" >&2; fail "receive on $card did not start"; }
done

"$CHORUS" send data.bin --device card48 2>tx-card48.log &
tx48=$!
"$CHORUS" send data.bin --device card44 2>tx-card44.log || { cat tx-card44.log >&2; fail "send on card44 failed"; }
wait "$tx48" || { cat tx-card48.log >&2; fail "send on card48 failed"; }
grep -q "card48" tx-card48.log || fail "send does not name its device"

for card in card48 card44; do
  # The reception report comes when the carrier is lost, after the end.
  wait_until 30 grep -q "carrier lost" "rx-$card.log" || { cat "rx-$card.log" >&2; fail "no reception on $card"; }
  eval "pid=\$rx_$card"
  # A live station delivers a file the moment it is whole, not at Ctrl-C:
  # it must be on disk, complete, while the session still runs.
  wait_until 10 cmp -s data.bin "got-$card.bin" || { cat "rx-$card.log" >&2; fail "file on $card not written while the session runs"; }
  kill -0 "$pid" 2>/dev/null || fail "receive on $card ended by itself"
  interrupt "$pid"
  [ "$STATUS" -eq 0 ] || { cat "rx-$card.log" >&2; fail "receive on $card: status $STATUS"; }
  cmp data.bin "got-$card.bin" || fail "file changed on $card"
  if grep -q "lost to capture overruns" "rx-$card.log"; then fail "capture lost samples on $card"; fi
  # A live station's log: the time of day in UTC, then the position in
  # the audio heard (and in --record's recording).
  grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z \[ *[0-9.]+ s\] locked on the preamble' "rx-$card.log" ||
    { cat "rx-$card.log" >&2; fail "no time of day in the live log on $card"; }
done

# A device that does not exist is an error of use, not a silent default.
expect_status 2 nodev.log "$CHORUS" send data.bin --device no_such_card
grep -q "no_such_card" nodev.log || fail "missing device not named"
expect_status 2 both.log "$CHORUS" send data.bin --device card48 -o x.wav
expect_status 0 heard.log "$CHORUS" receive heard-card48.wav -o again.bin
cmp data.bin again.bin || fail "the recording does not decode to the file"
# Its receptions at the same positions, without a time of day.
grep -q "^\[ *[0-9.]* s\] locked on the preamble" heard.log || { cat heard.log >&2; fail "recording's positions"; }
