# What a new user meets first: the version, suggestions for misspelt
# commands and options, one notation for option types, the sound-server
# hint wherever a device is opened, and the plug-in found from a copy of
# the build folder (or refused with the way out).
. "$(dirname "$0")/common.inc"

# --version, on its own or after a command.
for args in "--version" "send --version"; do
  # shellcheck disable=SC2086
  expect_status 0 version.err "$CHORUS" $args
  grep -Eqx 'chorus [0-9]+\.[0-9]+(\.[0-9]+)?' version.err.stdout ||
    fail "chorus $args printed: $(cat version.err.stdout)"
done

# Misspelt names: status 2, the unknown word and the nearest names.
# args | expected on standard error
while IFS='|' read -r args expected; do
  # shellcheck disable=SC2086
  expect_status 2 suggest.err "$CHORUS" $args
  grep -qF -- "$expected" suggest.err || { cat suggest.err >&2; fail "chorus $args: no \"$expected\""; }
done <<'CASES'
recieve|unknown command 'recieve'; did you mean 'receive'?
snd msg.txt|did you mean 'send'?
frobnicate|unknown command 'frobnicate'
send msg.txt --ouput x.wav|unknown option '--ouput'; did you mean '--output'?
receive x.wav --fectyp 1|did you mean '--fectype'?
receive x.wav --fec=1|did you mean '--fectype'?
tnc --prot 0|did you mean '--port'?
send --verison|did you mean '--version'?
arq lisen --call N0CALL|unknown command 'lisen'; did you mean 'listen'?
arq listn|unknown command 'listn'; did you mean 'listen'?
send msg.txt -o m.wav --mode robustt|unknown mode 'robustt'; did you mean 'robust'? The modes are block, robust, robust-strong, robust-slow
CASES
expect_status 2 far.err "$CHORUS" frobnicate
if grep -q "did you mean" far.err; then fail "suggested a name for frobnicate: $(cat far.err)"; fi

# What the commands say, read as an operator reads it: ranges as the help
# writes them, counts in the right number, the code a robust sending used
# (not the plug-in's "fectype 0"), advice that fits a recording, and the
# positions of a recording's receptions rather than a time of day.
# status | args | shown on standard error | not shown
echo hello >msg.txt
python3 -c "
import math, struct, wave
w = wave.open('loud.wav', 'wb'); w.setnchannels(1); w.setsampwidth(2); w.setframerate(8000)
w.writeframes(b''.join(struct.pack('<h', max(-32768, min(32767, round(60000 * math.sin(i / 5))))) for i in range(8000 * 2)))"
while IFS='|' read -r want args shown hidden; do
  # shellcheck disable=SC2086
  expect_status "$want" says.err "$CHORUS" $args
  grep -qF -- "$shown" says.err || { cat says.err >&2; fail "chorus $args: no \"$shown\""; }
  if [ -n "$hidden" ] && grep -qF -- "$hidden" says.err; then
    cat says.err >&2
    fail "chorus $args: \"$hidden\""
  fi
done <<'CASES'
2|demo --snr 200|--snr: must be from -20 to 100, not 200|.000000
2|send msg.txt -o m.wav --txlen 0.5|--txlen: must be from 1 to 3600, not 0.5|.000000
0|send msg.txt -o robust.wav|mode robust (convolutional code K=9, rate 1/2, soft decisions)|fectype
0|send msg.txt -o robust.wav|1 data + 1 repair frame (30 %, 1 group), 1 transmission,|transmissions
0|send msg.txt -o block.wav --mode block|fectype 3, depth 8|mode robust
0|receive robust.wav -o got.txt|'msg.txt': 6 bytes from 1 frame,|1 frames
0|receive robust.wav -o got.txt --force|] locked on the preamble|Z [
1|receive loud.wav -o none.bin|the input was recorded at too high a capture level|lower the capture level
CASES

# Every command's option types in one notation (TYPE:LO..HI), whatever
# check the option carries.
commands=$("$CHORUS" --help | sed -n '/^Subcommands:/,$p' | sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p')
[ -n "$commands" ] || fail "no commands in chorus --help"
for c in $commands; do
  "$CHORUS" "$c" --help >help.txt
  if grep -E ' in \[|bounded to' help.txt; then fail "chorus $c --help: a range in another notation"; fi
done

# No sound server: every command that opens a device says what to check.
# args (with a device) | timeout guards against a hang in the connection
echo hello >msg.txt
export PULSE_SERVER="unix:$SCRATCH/no-such-server"
while read -r args; do
  # shellcheck disable=SC2086
  expect_status 2 server.err timeout 30 "$CHORUS" $args
  grep -q "PULSE_SERVER names a server elsewhere" server.err ||
    { cat server.err >&2; fail "chorus $args: no sound-server hint"; }
done <<'CASES'
devices
send msg.txt --device default
receive --device default
tnc --device default --port 0
CASES
unset PULSE_SERVER

# A copy of the build folder's command and plug-in works where it lies; the
# command alone says where it looked and how to name the plug-in.
mkdir copy lone
cp "$CHORUS" "$(dirname "$CHORUS")/libchorus.so" copy/
cp "$CHORUS" lone/
copy/chorus send msg.txt -o - | copy/chorus receive - -o copied.txt -q
cmp -s msg.txt copied.txt || fail "a copied build folder did not round-trip"
expect_status 2 lone.err lone/chorus send msg.txt -o lone.wav
grep -q "cannot find the plug-in libchorus.so" lone.err || { cat lone.err >&2; fail "no message for a missing plug-in"; }
grep -q -- "--plugin" lone.err || fail "the missing plug-in's message gives no way out"
lone/chorus send msg.txt -o lone.wav --plugin copy/libchorus.so
[ -s lone.wav ] || fail "--plugin did not load the named plug-in"

# A second TNC on a machine where another program holds the AGW port
# (8000): without --agw-port it runs, with a warning, without AGW; with the
# port named it refuses to start. Its whole log, start-up lines included,
# goes to standard error, each line after the time in UTC, so that
# standard output carries nothing but the audio of --output -.
. "$(dirname "$0")/onair.inc"
python3 -c "
import socket, time
s = socket.socket()
try:
    s.bind(('127.0.0.1', 8000)); s.listen()
except OSError:
    pass  # held by another program already
open('held', 'w').close()
time.sleep(120)" &
started $!
wait_until 20 test -e held || fail "could not hold port 8000"
head -c 16000 /dev/zero >quiet.raw
"$CHORUS" tnc --port 0 --input quiet.raw --output - --rate 8000 --fullduplex >tnc.stdout 2>tnc.err &
tnc=$!
started $tnc
wait_until 30 grep -q "KISS on TCP port" tnc.err || { cat tnc.err >&2; fail "tnc did not start"; }
port=$(sed -n 's/.*KISS on TCP port \([0-9]*\).*/\1/p' tnc.err)
python3 -c "
import socket, sys
s = socket.create_connection(('127.0.0.1', $port))
s.sendall(b'\xc0\x00' + bytes(c << 1 for c in b'CQ    ') + b'\x60' + bytes(c << 1 for c in b'N0CALL') + b'\x61\x03\xf0hello\xc0')
s.close()"
wait_until 30 grep -q "chorus tnc: tx N0CALL>CQ" tnc.err || { cat tnc.err >&2; fail "no monitor line"; }
interrupt "$tnc"
[ "$STATUS" -eq 0 ] || { cat tnc.err >&2; fail "tnc ended with status $STATUS"; }
grep -q "warning: .*port 8000.*running without AGW" tnc.err || { cat tnc.err >&2; fail "no AGW warning"; }
if grep -q "AGW on TCP port" tnc.err; then fail "AGW served on a port that was taken"; fi
if grep -aq "chorus tnc" tnc.stdout; then fail "log lines in the audio on standard output"; fi
[ -s tnc.stdout ] || fail "no audio on standard output"
stamp='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z chorus tnc: '
if grep -Ev "$stamp" tnc.err; then fail "TNC log lines without the time"; fi
expect_status 2 agw.err "$CHORUS" tnc --port 0 --agw-port 8000 --input quiet.raw --output x.raw --rate 8000
grep -q "cannot listen on localhost port 8000" agw.err || { cat agw.err >&2; fail "named AGW port not refused"; }
