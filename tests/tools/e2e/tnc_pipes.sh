# The TNC on files and pipes, no sound server: a client's frame goes out
# into the output file intact, and Ctrl-C ends the TNC promptly and cleanly
# (the output completed, the counts printed) even while its audio input is
# a pipe that stays silent.
. "$(dirname "$0")/common.inc"
. "$(dirname "$0")/onair.inc"

mkfifo silent.raw
sleep 300 >silent.raw & # holds the pipe open without writing to it
started $!
start_tnc T --input silent.raw --output tx.wav --rate 8000 --fullduplex

python3 - "$T_PORT" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"\xc0\x00hello over the air\xc0")
s.close()
PY
wait_until 30 grep -q "sent 1 frame" T.err || { cat T.err >&2; fail "frame not transmitted"; }

interrupt "$T_PID"
[ "$STATUS" -eq 0 ] || { cat T.err >&2; fail "tnc ended with status $STATUS"; }
grep -q "1 frame sent in 1 transmission," T.err || { cat T.err >&2; fail "no closing counts"; }

expect_status 1 rx.log "$CHORUS" receive tx.wav -v
grep -q "frame of 18 bytes: not a file frame" rx.log || { cat rx.log >&2; fail "frame not in the output"; }
