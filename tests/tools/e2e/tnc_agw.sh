# The AGW interface with a client that speaks it (a minimal one written
# here: no Debian package offers an AGW client that can be driven from a
# script). TNC A takes unproto frames from the client and sends them into a
# file, answering the information requests on the way and shrugging off a
# hostile client; TNC B hears the file and hands the frames to a client as
# monitored ('U') and raw ('K') frames. Both TNCs print the frames in the
# monitor format. A takes its settings from a configuration file, where the
# command line does not override them; C checks the example settings file.
# labels: thread
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.inc"
. "$here/onair.inc"

cat >agwclient.py <<'PYEOF'
import socket, struct, sys, time

def message(kind, data=b"", port=0, pid=0, call_from=b"", call_to=b""):
    return (struct.pack("<B3xBxBx10s10sII", port, ord(kind), pid, call_from, call_to, len(data), 0)
            + data)

class Client:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.buf = b""

    def send(self, *args, **kw):
        self.s.sendall(message(*args, **kw))

    def read(self, deadline=60):
        """The next message: (kind, pid, from, to, data)."""
        end = time.time() + deadline
        while True:
            if len(self.buf) >= 36:
                port, kind, pid, cf, ct, n, _ = struct.unpack("<B3xBxBx10s10sII", self.buf[:36])
                if len(self.buf) >= 36 + n:
                    data, self.buf = self.buf[36:36 + n], self.buf[36 + n:]
                    return chr(kind), pid, cf.split(b"\0")[0], ct.split(b"\0")[0], data
            if time.time() > end:
                sys.exit("no answer from the TNC")
            chunk = self.s.recv(4096)
            if not chunk:
                sys.exit("TNC closed the connection")
            self.buf += chunk

    def ask(self, kind, **kw):
        self.send(kind, **kw)
        got = self.read()
        assert got[0] == kind, "asked %r, got %r" % (kind, got)
        return got

def address(call, ssid, last, flag=False):
    return (bytes(ord(c) << 1 for c in call.ljust(6))
            + bytes([(0x80 if flag else 0) | 0x60 | ssid << 1 | last]))

# The frames the unproto requests below ask for, as they go on the air.
FRAMES = [
    address("CQ", 0, 0, True) + address("N0CALL", 0, 1) + b"\x03\xf0hello agw",
    address("APRS", 0, 0, True) + address("N0CALL", 0, 0) + address("WIDE1", 1, 0)
    + address("WIDE2", 2, 1) + b"\x03\xf0via path",
]

def send_side(port):
    c = Client(port)
    assert struct.unpack("<II", c.ask("R")[4]) [0] > 0
    assert c.ask("G")[4].startswith(b"1;Port1")
    caps = c.ask("g")[4]
    assert len(caps) == 12 and caps[2] == 30, caps  # TXDELAY 300 ms, from the file
    assert c.ask("X", call_from=b"N0CALL")[4] == b"\x01"
    other = Client(port)
    assert other.ask("X", call_from=b"N0CALL")[4] == b"\x00", "a call registered twice"
    assert other.ask("X", call_from=b"BAD!")[4] == b"\x00", "a bad call registered"

    # Hostile: an announced length past any frame, and a header cut short.
    bad = Client(port)
    bad.s.sendall(message("M")[:28] + struct.pack("<II", 0xFFFFFFFF, 0))
    bad.s.settimeout(30)
    assert bad.s.recv(100) == b"", "oversized message not refused"
    cut = Client(port)
    cut.s.sendall(message("R")[:20])
    cut.s.close()

    c.send("C", call_from=b"N0CALL", call_to=b"N1CALL")  # connected mode: ignored
    c.send("m")
    c.send("M", pid=0xF0, call_from=b"N0CALL", call_to=b"CQ", data=b"hello agw")
    digis = b"".join(struct.pack("10s", d) for d in (b"WIDE1-1", b"WIDE2-2"))
    c.send("V", pid=0xF0, call_from=b"N0CALL", call_to=b"APRS", data=b"\x02" + digis + b"via path")
    c.send("M", pid=0xF0, call_from=b"N0CALL", call_to=b"NO CALL", data=b"refused")
    assert len(c.ask("y")[4]) == 4
    sent = []
    while len(sent) < 2:
        kind, pid, cf, ct, data = c.read()
        if kind == "T":
            sent.append(data)
    assert sent[0].startswith(b" 1:Fm N0CALL To CQ <UI C pid=F0 len=9>["), sent[0]
    assert sent[0].endswith(b"]\rhello agw\r\0"), sent[0]
    assert b"Fm N0CALL To APRS Via WIDE1-1,WIDE2-2 <UI" in sent[1], sent[1]

def receive_side(port):
    c = Client(port)
    c.send("m")
    c.send("k")
    monitored, raw = [], []
    while len(monitored) < 2 or len(raw) < 2:
        kind, pid, cf, ct, data = c.read()
        if kind == "U":
            monitored.append((cf, ct, data))
        elif kind == "K":
            raw.append(data)
    assert raw == [b"\0" + f for f in FRAMES], raw
    assert monitored[0][:2] == (b"N0CALL", b"CQ"), monitored
    assert monitored[1][2].endswith(b"\rvia path\r\0"), monitored

{"send": send_side, "receive": receive_side}[sys.argv[1]](int(sys.argv[2]))
PYEOF

head -c 32000 /dev/zero >quiet.raw
cat >a.toml <<'EOF'
input = "quiet.raw"
output = "a.raw"
rate = 8000
fullduplex = true
txdelay = 300
agw-port = 1  # the command line's port wins
EOF
AGW_PORT=$(free_port)
start_tnc A --config a.toml
grep -q "AGW on TCP port $AGW_PORT (localhost)" A.err || { cat A.err >&2; fail "no AGW start-up line"; }
grep -q "settings from a.toml" A.err || { cat A.err >&2; fail "configuration file not named"; }
python3 agwclient.py send "$AGW_PORT" || { cat A.err >&2; fail "AGW client of A"; }
wait_until 60 grep -q "tx N0CALL>APRS,WIDE1-1,WIDE2-2: <UI C pid=F0 len=8> via path" A.err ||
  { cat A.err >&2; fail "A did not show the frames it sent"; }
grep -q "tx N0CALL>CQ: <UI C pid=F0 len=9> hello agw" A.err || { cat A.err >&2; fail "first frame"; }
grep -q "unproto frame refused: bad call sign 'NO CALL'" A.err || { cat A.err >&2; fail "bad call"; }
grep -q "request 'C' ignored" A.err || { cat A.err >&2; fail "connected mode not refused"; }
interrupt "$A_PID"
[ "$STATUS" -eq 0 ] || { cat A.err >&2; fail "A ended with status $STATUS"; }

# B: the silence in front gives its client time to connect.
head -c 64000 /dev/zero >b.raw
cat a.raw >>b.raw
AGW_PORT=$(free_port)
start_tnc B --input b.raw --output b.out.raw --rate 8000
python3 agwclient.py receive "$AGW_PORT" || { cat B.err >&2; fail "AGW client of B"; }
grep -Eq "rx \[audio -[0-9.]+ dBFS rms, -[0-9.]+ dBFS peak\] N0CALL>CQ: <UI C pid=F0 len=9> hello agw" B.err ||
  { cat B.err >&2; fail "B did not show the frame it heard with its level"; }
interrupt "$B_PID"

# The example settings shipped with the package are all keys the TNC takes;
# the command line overrides its sound card and keying.
AGW_PORT=0  # the file says 8000: the command line keeps it closed
start_tnc C --config "$here/../../../packaging/tnc.toml" --input quiet.raw --output c.raw \
  --rate 8000 --ptt vox
grep -q "settings from .*packaging/tnc.toml" C.err || { cat C.err >&2; fail "example settings"; }
