# Two TNCs in robust mode through files and the channel simulator: frames
# a KISS client hands TNC A arrive byte for byte at a KISS client of TNC B
# through 3 dB S/N.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.inc"
. "$here/onair.inc"

kiss() { # send|receive port [count]
  python3 - "$@" <<'PYEOF'
import socket, sys, time
mode, port = sys.argv[1], int(sys.argv[2])
frames = [b"N0CALL>APRS:robust frame one \xc0\xdb", bytes(range(256)) * 2]
s = socket.create_connection(("127.0.0.1", port), timeout=60)
if mode == "send":
    for f in frames:
        body = f.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc")
        s.sendall(b"\xc0\x00" + body + b"\xc0")
    time.sleep(1)
    sys.exit(0)
got, buf = [], b""
deadline = time.time() + 60
while len(got) < len(frames) and time.time() < deadline:
    data = s.recv(4096)
    if not data:
        break
    buf += data
    while buf.count(b"\xc0") >= 2:
        start = buf.index(b"\xc0")
        end = buf.index(b"\xc0", start + 1)
        raw, buf = buf[start + 1:end], buf[end:]
        if len(raw) < 2:
            continue
        got.append(raw[1:].replace(b"\xdb\xdc", b"\xc0").replace(b"\xdb\xdd", b"\xdb"))
if got != frames:
    print("frames differ: got %r" % got, file=sys.stderr)
    sys.exit(1)
PYEOF
}

# A listens to silence and transmits into a file.
head -c 32000 /dev/zero >quiet.raw
start_tnc A --mode robust --input quiet.raw --output a.raw --rate 8000 --fullduplex
kiss send "$A_PORT"
# (in one transmission or several)
wait_until 60 awk '{ sub(/.*chorus tnc: sent /, "") } $2 ~ /^frames?$/ { n += $1 } END { exit !(n >= 2) }' A.err ||
  { cat A.err >&2; fail "A did not transmit"; }
interrupt "$A_PID"

# 3 dB on a clean channel, then B listens; the silence in front gives its
# KISS client time to connect before the frames are decoded.
"$CHORUS" channel a.raw noisy.raw --rate 8000 --snr 3 --seed 9
head -c 64000 /dev/zero >b.raw
cat noisy.raw >>b.raw
start_tnc B --mode robust --input b.raw --output b.out.raw --rate 8000
kiss receive "$B_PORT" || { cat B.err >&2; fail "frames did not arrive at B"; }
