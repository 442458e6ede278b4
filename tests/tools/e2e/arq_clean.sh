# An ARQ session between two stations over a clean path through a real
# sound server, the caller keyed through the rig daemon: the file arrives
# byte for byte, both stations name themselves on the air, the session
# ends with a disconnect, and a report gives the figures. A third station
# on the listener's frequency calls it and tries to disconnect its
# session: both are refused and the session goes on.
# labels: live-audio long-session
# processors: 2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.inc"
. "$here/onair.inc"
. "$here/arq.inc"

arq_air --snr 30
# ARQ_BYTES: a larger file by hand, e.g. 20000.
bytes=${ARQ_BYTES:-1200}
make_data data.bin "$bytes" 21
arq_listen --control-port 0
CONTROL_PORT=$(sed -n 's/.*control on TCP port \([0-9]*\).*/\1/p' B.log)
[ -n "$CONTROL_PORT" ] || fail "no control port"

# The intruder: a TNC in the control setting, heard by the listener only.
start_tnc EVIL --mode robust-slow --playback-device b_rx --capture-device b_rx.monitor
(
  wait_until 100 grep -q "burst 1:" B.log || exit 0
  python3 - "$EVIL_PORT" <<'PY'
import socket, struct, sys
def link(kind, frm, to):
    return b"L\x01" + kind + struct.pack("<H", 4242) + bytes([len(frm)]) + frm + bytes([len(to)]) + to
def kiss(p):
    p = p.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc")
    return b"\xc0\x00" + p + b"\xc0"
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(kiss(link(b"D", b"EVIL1", b"W1AW")) + kiss(link(b"C", b"EVIL1", b"W1AW")))
s.close()
PY
  # A program on the control port sees the session.
  python3 - "$CONTROL_PORT" >control.txt <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"STATUS\n")
print(s.makefile().readline().strip())
PY
) &
started $!

arq_send 0 data.bin --reply-wait 3
arq_transcripts

wait_until 30 sh -c "! kill -0 $B_PID 2>/dev/null" || fail "listener did not end after the session"
wait "$B_PID" || fail "listener: status $?"
cmp data.bin inbox/data.bin || fail "file changed on the way"
grep -q "outcome: complete" A.out || fail "no outcome in the report"
grep -q "'data.bin': complete, $bytes bytes in .* bit/s net, .* bursts .* settings: " A.out ||
  fail "no session report"
grep -q "call from N0CALL accepted" B.log || fail "listener did not log the call"
# The station's log: time of day in UTC, then the session's clock.
grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z \[ *[0-9.]+ s\] W1AW: call from N0CALL accepted' B.log ||
  fail "no time of day in the listener's log"
grep -q "session with N0CALL ended: N0CALL disconnected" B.log || fail "no disconnect"
[ "$(grep -c "session with .* ended" B.log)" -eq 1 ] || fail "the intruder ended a session"
# Both frames in one transmission, or two when the second came late.
grep -Eq "sent [12] frames? " EVIL.err || fail "the intruder never transmitted"
grep -q "refused a disconnect from EVIL1" B.log || fail "the intruder's disconnect not refused"
grep -q "refused a call from EVIL1: in a session with N0CALL" B.log ||
  fail "the intruder's call not refused"
grep -q "OK in a session with N0CALL" control.txt || fail "control port: $(cat control.txt)"
[ "$(rig_ptt)" = 0 ] || fail "PTT left keyed"
[ -z "$(ls inbox/*.chorus-state 2>/dev/null)" ] || fail "state left for a complete file"

# Refused before anything is keyed.
expect_status 2 badcall.log "$CHORUS" arq send data.bin --call "NO CALL" --to W1AW --device a_tx
grep -q "not a call sign" badcall.log || fail "a bad call sign not explained"
