# Debian's own Python: Selenium comes from its python3-selenium.
# The station page in a real browser (headless Chromium through Selenium):
# a station receiving from a null sink shows the waterfall moving and
# levelled on the signal, its state going to locked during a transmission
# and back with the S/N figures on the bars, the received file with a
# working download link, both with the station's times (kept when the page
# is opened again), a frequency scale, and a layout that holds at 1024 and
# 1920 px and on a phone; a file uploaded to a station allowed to send is
# transmitted and received by a second station. SCREENSHOT=FILE keeps a
# picture of the page after the reception.
# labels: live-audio
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.inc"
. "$here/onair.inc"

start_pulse
null_sink airA 8000
null_sink airB 8000

make_data data.bin 200 21
make_data upload.bin 150 22
mkdir inA inB

"$CHORUS" receive --device airA.monitor -d inA --web 0 --web-send --send-device airB \
  --no-tuning 2>stationA.log &
started $!
"$CHORUS" receive --device airB.monitor -d inB 2>stationB.log &
started $!
wait_until 20 grep -q "station page: http" stationA.log || { cat stationA.log >&2; fail "page did not start"; }
wait_until 20 grep -q "receiving from" stationB.log || { cat stationB.log >&2; fail "station B did not start"; }
url=$(sed -n 's/^station page: \(http[^ ]*\).*/\1/p' stationA.log)

CHORUS="$CHORUS" URL="$url" /usr/bin/python3 "$here/station_page.py" || {
  cat stationA.log stationB.log >&2
  fail "browser test"
}
cmp data.bin inA/data.bin || fail "station A's file differs"
wait_until 30 cmp -s upload.bin inB/upload.bin || { cat stationA.log stationB.log >&2; fail "the uploaded file did not reach station B"; }
grep -q "page: sent 'upload.bin'" stationA.log || fail "no send reported"
echo "station page ok"
