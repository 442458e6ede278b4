# The TNC's station page: a packet sent by a KISS client and heard back,
# the keying and the receiver's lock reach a viewer, the packet as the
# monitor shows it; the TNC's page cannot send files. Then the page in
# Chromium (tnc_page.py). SCREENSHOT=FILE keeps a picture of it.
# labels: thread live-audio
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.inc"
. "$here/onair.inc"

start_pulse
null_sink air 8000
# The TNC hears its own transmissions: what it plays into air it records
# from air.monitor.
"$CHORUS" tnc --capture-device air.monitor --playback-device air --port 0 --web 0 \
  --fullduplex >tnc.out 2>tnc.log &
started $!
wait_until 20 grep -q "station page: http" tnc.log || { cat tnc.out tnc.log >&2; fail "page did not start"; }
wait_until 20 grep -q "KISS on TCP port" tnc.log || { cat tnc.out tnc.log >&2; fail "KISS did not start"; }
WEB=$(sed -n 's/^station page: \(http[^ ]*\).*/\1/p' tnc.log)
KISS=$(sed -n 's/.*KISS on TCP port \([0-9]*\).*/\1/p' tnc.log)

SINCE=$(date -u +%Y-%m-%dT%H:%M:%S+00:00)
WEB="$WEB" KISS="$KISS" /usr/bin/python3 - <<'PY' || { cat tnc.log >&2; fail "station page of the tnc"; }
import os, socket, time, urllib.parse, urllib.request, urllib.error
web = urllib.parse.urlparse(os.environ["WEB"])
events = socket.create_connection((web.hostname, web.port), timeout=30)
events.sendall(b"GET /events HTTP/1.1\r\nHost: " + web.netloc.encode() + b"\r\n\r\n")
kiss = socket.create_connection(("127.0.0.1", int(os.environ["KISS"])), timeout=10)
def address(call, flags):
    return bytes(ord(c) << 1 for c in call.ljust(6)) + bytes([flags])
# Markup and a word longer than a phone's screen: text on the page.
info = b"<b>packet 3 from B</b>" + b"=" * 100
ui = address("APRS", 0xE0) + address("N1BBB", 0x61) + b"\x03\xf0" + info
kiss.sendall(b"\xc0\x00" + ui + b"\xc0")
want = [b"event: keying\ndata: {\"on\":true", b"\"dir\":\"sent\"", b"\"state\":\"locked\"",
        b"\"dir\":\"heard\",\"bytes\":138,\"text\":\"N1BBB>APRS: <UI C pid=F0 len=122> " + info + b"\""]
seen, deadline = b"", time.monotonic() + 40
while not all(w in seen for w in want):
    assert time.monotonic() < deadline, [w for w in want if w not in seen]
    seen += events.recv(65536)
try:
    urllib.request.urlopen(urllib.request.Request(os.environ["WEB"] + "send?name=a", data=b"x",
                                                  headers={"X-Chorus-Send": "1"}), timeout=5)
    raise AssertionError("the tnc's page took a file")
except urllib.error.HTTPError as e:
    assert e.code == 403, e.code
PY
WEB="$WEB" SINCE="$SINCE" /usr/bin/python3 "$here/tnc_page.py" || { cat tnc.log >&2; fail "the tnc's page in the browser"; }
echo "tnc web ok"
