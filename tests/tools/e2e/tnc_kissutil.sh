# Two chorus TNCs on two "sound cards" of a real sound server, a packet
# client nobody here wrote (kissutil) on each, and a real rig daemon keyed
# by the sending TNC. Frames must arrive byte for byte, the transmitter
# must be keyed while they are on the air and released afterwards, and
# hostile KISS input must not disturb the TNC.
# labels: thread live-audio
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.inc"
. "$here/onair.inc"

start_pulse
# Two one-way paths at the two common card rates: A plays into ab, which B
# records from its monitor; B answers through ba.
null_sink ab 48000
null_sink ba 44100
start_rigctld
[ "$(rig_ptt)" = 0 ] || fail "rig keyed before anything ran"

start_tnc A --playback-device ab --capture-device ba.monitor \
  --ptt "hamlib:2:127.0.0.1:$RIGPORT" --txdelay 200 --txtail 100
start_tnc B --playback-device ba --capture-device ab.monitor --persist 255

# kissutil reads frames to send from stdin and a folder; a fifo held open
# keeps its stdin from ending.
mkfifo inA inB
exec 7<>inA 8<>inB
mkdir txA txB rxA rxB
kissutil -v -p "$A_PORT" -f txA -o rxA <inA >kissA.log 2>&1 &
started $!
kissutil -v -p "$B_PORT" -f txB -o rxB <inB >kissB.log 2>&1 &
started $!
wait_until 20 grep -q "connected" B.err || fail "kissutil did not connect to B"
wait_until 20 grep -q "connected" A.err || fail "kissutil did not connect to A"

# Every KISS special byte in the information field, a digipeater path, and
# a plain position report.
cat >txA/frames <<'EOF'
N0CALL>APRS:<0xc0><0xdb>x<0xdc><0xdd>y<0x00><0xff>
N1CALL-5>APZ123,WIDE1-1,WIDE2-2:!4903.50N/07201.75W-chorus test
N2CALL-15>CQ:>three frames, one key-up
EOF

# The rig is keyed while the frames are on the air ...
wait_ptt 60 1 || { cat A.err >&2; fail "PTT never seen keyed during the transmission"; }
echo "PTT during transmission: 1"
wait_until 60 sh -c '[ "$(ls rxB | wc -l)" -ge 3 ]' ||
  { cat A.err B.err kissB.log >&2; fail "frames did not arrive at B"; }
# ... and released once the transmission (and its tail) is over.
wait_ptt 10 0 || fail "PTT still keyed after the transmission"
echo "PTT after transmission: $(rig_ptt)"

# Byte for byte: the KISS frames kissutil A sent to its TNC are the ones
# kissutil B got from its TNC, in order.
kiss_dumps() { # log heading
  python3 - "$1" "$2" <<'EOF'
import re, sys
frames, cur = [], None
for line in open(sys.argv[1], errors="replace"):
    if line.startswith(sys.argv[2]):
        cur = []
        frames.append(cur)
    elif cur is not None and re.match(r"\s+[0-9a-f]{3}:", line):
        cur.extend(line.split(":", 1)[1][:50].split())
    else:
        cur = None
for f in frames:
    print(" ".join(f))
EOF
}
kiss_dumps kissA.log "Sending to KISS TNC" >sent.txt
kiss_dumps kissB.log "From KISS TNC" >got.txt
[ "$(wc -l <sent.txt)" -eq 3 ] || fail "kissutil A sent $(wc -l <sent.txt) frames"
cmp sent.txt got.txt || { diff sent.txt got.txt >&2; fail "frames changed on the way"; }
grep -q "f0 db dc db dd 78 dc dd" sent.txt || fail "escapes not exercised"

# The other way round, on the other card rate.
echo "N3CALL>APRS:>reply from B" >txB/reply
wait_until 60 sh -c '[ "$(ls rxA | wc -l)" -ge 1 ]' || fail "reply did not arrive at A"
grep -q "reply from B" rxA/* || fail "reply changed on the way"

# A hostile client: broken escapes, an endless frame, unknown commands,
# then it hangs up mid-frame. The TNC must keep serving kissutil.
python3 - "$B_PORT" <<'EOF'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"\xc0\x00\xdb\x41\xc0" + b"\xc0\x00" + b"\x55" * 100000 + b"\xc0"
          + b"\xc0\x0e\x01\xc0\xc0\x0f\xc0\xc0\x76\x01\xc0\xc0\x00partial")
s.close()
EOF
echo "N4CALL>APRS:>after the storm" >txB/after
wait_until 60 sh -c 'grep -q "after the storm" rxA/* 2>/dev/null' ||
  { cat B.err >&2; fail "TNC B stopped serving after hostile input"; }
kill -0 "$B_PID" || fail "TNC B died of hostile input"

# Ctrl-C in the middle of a long transmission releases the transmitter.
python3 - "$A_PORT" <<'EOF'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
frame = bytes([0x82, 0xa0, 0xa4, 0xa6, 0x40, 0x40, 0xe0,
               0x9c, 0x60, 0x86, 0x82, 0x98, 0x98, 0xe1, 0x03, 0xf0]) + b"x" * 900
s.sendall(b"\xc0\x00" + frame + b"\xc0")
s.close()
EOF
wait_ptt 60 1 || fail "long transmission never keyed"
interrupt "$A_PID"
[ "$STATUS" -ne 137 ] || fail "TNC A ignored Ctrl-C"
[ "$(rig_ptt)" = 0 ] || fail "PTT left keyed after Ctrl-C"
echo "PTT after Ctrl-C mid-transmission: 0"
grep -q "frames sent" A.err || fail "TNC A gave no summary"
