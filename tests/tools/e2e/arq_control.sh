# The ARQ control port against what a web page or a local program can send
# it. An HTTP request with commands in its body, by curl --http0.9 and as a
# no-cors fetch from a page of another origin in headless Chromium, is
# refused before any of it is read: nothing is queued, nobody is called.
# SEND takes only regular files from the --send-dir folder: a file outside
# it is refused, and a FIFO in it neither stalls the station nor another
# client. A station without --send-dir refuses SEND.
# labels: live-audio
# processors: 2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.inc"
. "$here/onair.inc"

start_pulse
null_sink b_rx 48000
null_sink b_tx 48000
mkdir outbox inbox
echo "not for the air" >secret.txt
echo "for the peer" >outbox/note.txt
mkfifo outbox/pipe

# listen NAME args...: a station with a control port; its port in NAME_PORT.
listen() {
  name=$1
  shift
  "$CHORUS" arq listen --call W1AW --capture-device b_rx.monitor --playback-device b_tx \
    -d inbox --control-port 0 "$@" >"$name.out" 2>"$name.log" &
  started $!
  wait_until 30 grep -q "control on TCP port" "$name.log" || { cat "$name.log" >&2; fail "$name did not start"; }
  eval "${name}_PORT=$(sed -n 's/.*control on TCP port \([0-9]*\).*/\1/p' "$name.log")"
}
listen B --send-dir outbox
listen OFF

# command PORT lines...: each line on one connection, the replies.
command() {
  port=$1
  shift
  /usr/bin/python3 - "$port" "$@" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
f = s.makefile("rw")
for line in sys.argv[2:]:
    f.write(line + "\n")
    f.flush()
    while True:
        reply = f.readline().strip()
        print(reply)
        if reply.startswith("OK") or reply.startswith("ERROR"):
            break
PY
}

# curl's HTTP/0.9 mode sends the request and prints whatever comes back.
# Were its body read, note.txt (in the folder) would be queued and EV1L
# called.
curl -s --http0.9 --max-time 10 --data-binary "$(printf '\nSEND note.txt\nCONNECT EV1L\n')" \
  "http://127.0.0.1:$B_PORT/" >curl.txt || true
grep -q "^ERROR not a web server" curl.txt || fail "curl: $(cat curl.txt)"
grep -q "OK" curl.txt && fail "curl got a command through: $(cat curl.txt)"

# A page of another origin posts the same without asking (no-cors).
mkdir site
cat >site/index.html <<HTML
<script>
fetch("http://127.0.0.1:$B_PORT/", {method: "POST", mode: "no-cors",
  body: "\nSEND note.txt\nCONNECT EV1L\n"}).finally(() => { document.title = "sent"; });
</script>
HTML
/usr/bin/python3 -m http.server 0 --bind 127.0.0.1 --directory site >site.log 2>&1 &
started $!
wait_until 20 grep -q "port" site.log || fail "no web server for the page"
SITE=$(sed -n 's/.*port \([0-9]*\).*/\1/p' site.log | head -n 1)
SITE="$SITE" /usr/bin/python3 - <<'PY' || fail "the browser did not load the page"
import os
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait
opts = webdriver.ChromeOptions()
for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage"):
    opts.add_argument(a)
opts.binary_location = "/usr/bin/chromium"
d = webdriver.Chrome(options=opts, service=Service(executable_path="/usr/bin/chromedriver"))
try:
    d.get(f"http://localhost:{os.environ['SITE']}/index.html")
    WebDriverWait(d, 30, 0.2).until(lambda d: d.title == "sent")
finally:
    d.quit()
PY

command "$B_PORT" STATUS >status.txt
grep -q "^OK listening, 0 files queued" status.txt || fail "after the requests: $(cat status.txt)"

# The FIFO: refused at once, and another client is answered meanwhile.
command "$B_PORT" "SEND pipe" >pipe.txt &
started $!
command "$B_PORT" STATUS >status.txt
wait_until 20 grep -q "ERROR" pipe.txt || fail "SEND of a FIFO: $(cat pipe.txt)"
grep -q "not a regular file" pipe.txt || fail "SEND of a FIFO: $(cat pipe.txt)"
grep -q "^OK listening, 0 files queued" status.txt || fail "STATUS: $(cat status.txt)"
command "$B_PORT" "SEND ../secret.txt" "SEND $SCRATCH/secret.txt" "SEND note.txt" STATUS >send.txt
[ "$(grep -c "ERROR .*secret.txt: not in " send.txt)" -eq 2 ] || fail "outside the folder: $(cat send.txt)"
grep -q "^OK queued note.txt" send.txt || fail "SEND note.txt: $(cat send.txt)"
grep -q "^OK listening, 1 files queued" send.txt || fail "STATUS after SEND: $(cat send.txt)"
command "$OFF_PORT" "SEND note.txt" >off.txt
grep -q "^ERROR SEND is off" off.txt || fail "without --send-dir: $(cat off.txt)"

if grep -q "EV1L" B.log OFF.log; then fail "a web page made the station call"; fi
echo "arq control ok"
