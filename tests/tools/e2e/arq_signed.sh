# An authenticated ARQ session between two stations that trust each
# other's keys, through a real sound server. Third stations transmit in
# their names: at the listener a plain call and a plain disconnect in the
# caller's name and a call with a signature the caller's key never made;
# at the caller a plain "complete" answer and one with a made-up tag in
# the listener's name, in the session's own number (read off the air).
# Every one is refused, the session goes on, the file arrives signed and
# is delivered as trusted.
# labels: live-audio long-session
# processors: 2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.inc"
. "$here/onair.inc"
. "$here/arq.inc"

"$CHORUS" key new a.key --call N0CALL >a.line 2>/dev/null
"$CHORUS" key new b.key --call W1AW >b.line 2>/dev/null
cp b.line a-trusts.txt
cp a.line b-trusts.txt
a_id=$(sed -n 's/.*# key id \([0-9a-f]*\)$/\1/p' a.line)

expect_status 2 nokey.log "$CHORUS" arq send a.line --call N0CALL --to W1AW --trust a-trusts.txt \
  --device nothing
grep -q "\-\-trust needs \-\-key" nokey.log || fail "--trust without --key not refused"
expect_status 2 wrongkey.log "$CHORUS" arq listen --call K1ABC --key b.key --device nothing
grep -q "the key of W1AW, not of K1ABC" wrongkey.log || fail "a key of another call not refused"

arq_air --snr 30
make_data data.bin 6000 41
arq_listen --key b.key --trust b-trusts.txt

# At the listener: a TNC heard by it only, after each transmission of the caller.
start_tnc EVILB --mode robust-slow --playback-device b_rx --capture-device b_rx.monitor
# At the caller: a TNC that hears the caller directly (to read the session
# number) and plays into what the caller hears, at once.
null_sink a_quiet "$ARQ_RATE"
start_tnc EVILA --mode robust-slow --fullduplex --playback-device a_rx --capture-device a_tx.monitor
(
  python3 - "$EVILA_PORT" "$EVILB_PORT" "$a_id" <<'PY'
import os, socket, struct, sys, time

def link(version, kind, session, frm, to, fields=b"", trailer=b""):
    return (b"L" + bytes([version]) + kind + struct.pack("<H", session) + bytes([len(frm)]) +
            frm + bytes([len(to)]) + to + fields + trailer)

def kiss(p):
    return b"\xc0\x00" + p.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc") + b"\xc0"

def frames(sock):
    buf = b""
    while True:
        data = sock.recv(4096)
        if not data:
            return
        buf += data
        while buf.count(b"\xc0") >= 2:
            start = buf.index(b"\xc0")
            end = buf.index(b"\xc0", start + 1)
            body, buf = buf[start + 1:end], buf[end:]
            if len(body) > 1:
                yield body[1:].replace(b"\xdb\xdc", b"\xc0").replace(b"\xdb\xdd", b"\xdb")

def wait_for(path, text, limit=120):
    for _ in range(limit * 10):
        if os.path.exists(path) and text in open(path, errors="replace").read():
            return True
        time.sleep(0.1)
    return False

# The session number, from the caller's call as anyone on frequency hears it.
a = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
session = next(struct.unpack("<H", p[3:5])[0] for p in frames(a)
               if p[:1] == b"L" and p[2:3] == b"C" and b"N0CALL" in p)
key_id = struct.pack("<Q", int(sys.argv[3], 16))

# While the caller sends its second burst (the first is short, and the
# forged answers must end before the listener's own answer): forged answers.
if wait_for("A.log", "burst 2:"):
    answer = struct.pack("<QHBBhHHHHB", 1, 1, 1, 0, 100, 0, 9, 0, 0, 0)
    a.sendall(kiss(link(1, b"R", session, b"W1AW", b"N0CALL", answer)))
    a.sendall(kiss(link(2, b"R", session, b"W1AW", b"N0CALL", answer,
                        struct.pack("<I", 999) + os.urandom(8))))
a.close()

# At the listener: a plain call and disconnect in the caller's name, and a
# call signed with the caller's key id but not by its key.
b = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
b.sendall(kiss(link(1, b"C", 4242, b"N0CALL", b"W1AW")))
b.sendall(kiss(link(1, b"D", session, b"N0CALL", b"W1AW")))
b.sendall(kiss(link(2, b"C", 4243, b"N0CALL", b"W1AW", b"",
                    key_id + os.urandom(32) + os.urandom(64))))
b.close()
PY
) >intruders.log 2>&1 &
started $!

arq_send 0 data.bin --key a.key --trust a-trusts.txt --reply-wait 3
arq_transcripts
cat intruders.log

wait_until 30 sh -c "! kill -0 $B_PID 2>/dev/null" || fail "listener did not end after the session"
wait "$B_PID" || fail "listener: status $?"
cmp data.bin inbox/data.bin || fail "file changed on the way"
[ ! -e inbox/untrusted ] || fail "the signed file was kept apart"
grep -q "'data.bin': signed by N0CALL (key $a_id), trusted" B.log || fail "the file not judged trusted"
grep -q "signed call from N0CALL (key $a_id) answered" B.log || fail "the call was not signed"
grep -q "connected to W1AW, authenticated" A.log || fail "the caller did not authenticate the listener"
grep -q "session with N0CALL ended: N0CALL disconnected" B.log || fail "no disconnect"
[ "$(grep -c "session with .* ended" B.log)" -eq 1 ] || fail "an intruder ended a session"
grep -q "outcome: complete" A.log A.out || fail "the session did not complete"
# What the intruders sent, each refused.
grep -q "refused a plain call from N0CALL, whose key is trusted" B.log ||
  fail "the plain call not refused"
grep -q "refused a plain disconnect from N0CALL, whose key is trusted" B.log ||
  fail "the plain disconnect not refused"
grep -q "refused a FORGED call: not signed by N0CALL's key $a_id" B.log ||
  fail "the forged signed call not refused"
grep -q "refused a plain answer from W1AW: sessions with W1AW are authenticated" A.log ||
  fail "the plain answer not refused"
grep -q "refused a FORGED answer from W1AW" A.log || fail "the forged answer not refused"
