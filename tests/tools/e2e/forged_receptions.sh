# Frames that anyone can transmit, each of a file id of its own: a receive
# folder keeps at most 32 receptions (saying which it gave up), a later
# receive leaves their states alone unless it adds to them, and a file that
# arrives whole makes receive succeed whatever strangers left in the folder.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.inc"
. "$here/onair.inc"

# 40 frames of 22 bytes, each a block of a one-byte file with its own id,
# put on the air by a TNC that transmits into a file.
mkfifo silent.raw
sleep 300 >silent.raw &
started $!
start_tnc T --input silent.raw --output forged.wav --rate 8000 --fullduplex --txdelay 0 --txtail 0
/usr/bin/python3 - "$T_PORT" <<'PY'
import socket, struct, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
for i in range(40):
    frame = b"F\x02" + struct.pack("<QIHHHB", 0x1000 + i, 1, 1, 1, 0, 0) + b"x"
    s.sendall(b"\xc0\x00" + frame.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc") + b"\xc0")
s.close()
PY
wait_until 60 sh -c '[ "$(sed -n "s/.*sent \([0-9]*\) frame.*/\1/p" T.err | awk "{s += \$1} END {print s + 0}")" = 40 ]' ||
  { cat T.err >&2; fail "the forged frames were not all transmitted"; }
interrupt "$T_PID"

expect_status 1 forged.log "$CHORUS" receive forged.wav -d inbox
[ "$(ls inbox/*.chorus-state | wc -l)" -eq 32 ] || fail "$(ls inbox | wc -l) states kept"
[ "$(grep -c "dropped the incomplete reception of file 0000000000001" forged.log)" -eq 8 ] ||
  { cat forged.log >&2; fail "the receptions given up were not each said"; }

# A real file into the same folder: received, and the strangers' states
# not counted against it nor rewritten; its reception took the place of
# the longest idle of them.
ls -i inbox/*.chorus-state | sort >states.before
make_data msg.txt 300 7
"$CHORUS" send msg.txt -o msg.wav 2>/dev/null
expect_status 0 msg.log "$CHORUS" receive msg.wav -d inbox
cmp msg.txt inbox/msg.txt || fail "file changed on the way"
ls -i inbox/*.chorus-state | sort >states.after
[ -z "$(comm -13 states.before states.after)" ] || fail "states rewritten that nothing was added to"
[ "$(wc -l <states.after)" -eq 31 ] || fail "$(wc -l <states.after) states left"
echo "forged receptions ok"
