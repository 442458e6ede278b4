# Progress and levels: a bar with the time left on a terminal, plain lines
# in a log (receive, channel), none with --quiet; --level lowers what send writes; a clipped
# input is warned of.
. "$(dirname "$0")/common.inc"

# Half an hour of faint noise: long enough for progress to show (nothing is
# shown in a run's first half second), whatever the machine's speed.
sox -n -r 8000 -c 1 -b 16 noise.wav synth 1800 whitenoise vol 0.01
script -qc "'$CHORUS' receive noise.wav -o none.bin" /dev/null >pty.out || true
grep -aq "receiving \[#*-*\] *[0-9]* %.* of 30:00 .*left" pty.out ||
  { tr '\r' '\n' <pty.out | tail -n 5 >&2; fail "no progress bar on a terminal"; }
grep -aq "no file received" pty.out || fail "the report is missing beside the bar"

expect_status 1 plain.log "$CHORUS" receive noise.wav -o none.bin
# A line at each tenth from the first half second on: which tenths depends on
# the machine.
grep -Eq "^receiving: +[1-9]0 % \([0-9:]+ of 30:00\), [0-9:]* left$" plain.log ||
  { cat plain.log >&2; fail "no plain progress lines off a terminal"; }
! grep -q "$(printf '\r')" plain.log || fail "a bar drawn into a log"
expect_status 1 quiet.log "$CHORUS" receive noise.wav -o none.bin -q
! grep -q "receiving" quiet.log || { cat quiet.log >&2; fail "progress despite --quiet"; }

# chorus channel through the same half hour: it says how far it is too.
# Fading makes the pass take a few times the half second before the first
# line (plain noise alone can take less on an idle machine).
expect_status 0 channel.log "$CHORUS" channel noise.wav noisy.wav --snr 10 --fading poor
grep -Eq "^channel: +[1-9]0 % \([0-9:]+ of 30:00\), [0-9:]* left$" channel.log ||
  { cat channel.log >&2; fail "no progress from chorus channel"; }
rm noisy.wav

# -12 dB is a quarter of the amplitude.
make_data data.bin 300 4
"$CHORUS" send data.bin -o full.wav -q
"$CHORUS" send data.bin -o low.wav -q --level -12
rms() { sox "$1" -n stat 2>&1 | awk '/RMS +amplitude/ { print $3 }'; }
awk -v full="$(rms full.wav)" -v low="$(rms low.wav)" \
  'BEGIN { r = low / full; exit !(r > 0.24 && r < 0.26) }' || fail "--level -12 did not quarter the amplitude"
for bad in 3 nan -41 x; do
  expect_status 2 badlevel.log "$CHORUS" send data.bin -o bad.wav --level "$bad"
  [ ! -e bad.wav ] || fail "output written with --level $bad"
done

# An overdriven recording: clipping is warned of, once per ten seconds.
python3 -c "
import math, struct, wave
w = wave.open('loud.wav', 'wb'); w.setnchannels(1); w.setsampwidth(2); w.setframerate(8000)
w.writeframes(b''.join(struct.pack('<h', max(-32768, min(32767, round(60000 * math.sin(i / 5))))) for i in range(8000 * 25)))"
expect_status 1 loud.log "$CHORUS" receive loud.wav -o none.bin
[ "$(grep -c "warning: input clipping: [0-9]* samples at full scale" loud.log)" -eq 3 ] ||
  { cat loud.log >&2; fail "clipping not warned of every ten seconds"; }
no_leftovers .
