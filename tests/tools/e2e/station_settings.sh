# One settings file for the station, read by send, receive, arq and tnc:
# each takes what it has a use for, its own table over the station's keys,
# the command line over both; a sound card named there is used when the
# command line names no file; a fault names the file, the line and the key.
. "$(dirname "$0")/common.inc"
mkdir -p "$XDG_CONFIG_HOME/chorus"
station=$XDG_CONFIG_HOME/chorus/station.toml
make_data data.bin 600 3
rms() { sox "$1" -n stat 2>&1 | awk '/RMS +amplitude/ { print $3 }'; }

cat >"$station" <<'TOML'
call = "NO CALL"
level = -12
dir = "inbox"
web = "0"
persist = 10   # the TNC's, as its own file has it
[send]
mode = "block"
fectype = 1
[receive]
partial = true
TOML
"$CHORUS" send data.bin -o file.wav 2>send.log
grep -q "settings from $station" send.log || { cat send.log >&2; fail "send did not name the file"; }
grep -q "fectype 1, depth 8" send.log || { cat send.log >&2; fail "send's table not applied"; }
"$CHORUS" send data.bin -o line.wav -q --level 0
awk -v file="$(rms file.wav)" -v line="$(rms line.wav)" 'BEGIN { exit !(file < line / 3) }' ||
  fail "the file's level, or the command line's over it, not applied"
# The modem setting whole from the command line: none of the file's.
"$CHORUS" send data.bin -o robust.wav --mode robust 2>robust.log
grep -q "mode robust" robust.log || { cat robust.log >&2; fail "the command line's --mode lost"; }

# A recording named on the command line: the file's station page (a live
# station's) is left out, its folder taken.
expect_status 0 rx.log "$CHORUS" receive file.wav
cmp data.bin inbox/data.bin || fail "receive did not write into the file's folder"
expect_status 0 rx2.log "$CHORUS" receive file.wav -d elsewhere -q
[ -f elsewhere/data.bin ] || fail "the command line's folder did not win"

# arq takes the call sign (and refuses this one before any device is
# opened); with none anywhere it asks for one.
expect_status 2 arq.log "$CHORUS" arq listen
grep -q "'NO CALL': not a call sign" arq.log || { cat arq.log >&2; fail "arq did not read the call"; }
expect_status 2 arq2.log "$CHORUS" arq send data.bin --to W1AW --config /dev/null
grep -q -- "--call is needed" arq2.log || { cat arq2.log >&2; fail "no call asked for"; }

# The sound card of the file when the command line names no output or
# input, nowhere else: no sound server here, so an attempt shows.
export PULSE_SERVER="unix:$SCRATCH/no-such-server"
printf 'device = "default"\n' >device.toml
expect_status 2 live.log "$CHORUS" send data.bin --config device.toml
grep -q "PULSE_SERVER" live.log || { cat live.log >&2; fail "send did not take the file's device"; }
export CHORUS_CONFIG=device.toml
expect_status 2 live2.log timeout 30 "$CHORUS" receive
grep -q "PULSE_SERVER" live2.log || { cat live2.log >&2; fail "receive did not take the file's device"; }
"$CHORUS" send data.bin -o - -q | "$CHORUS" receive - -o piped.bin -q
cmp data.bin piped.bin || fail "a device in the file got in the way of a pipe"
unset PULSE_SERVER CHORUS_CONFIG

# Faults: the file, the line and the key, with the nearest name.
while IFS='|' read -r toml expected; do
  printf '%b' "$toml" >bad.toml
  expect_status 2 bad.log "$CHORUS" send data.bin -o x.wav --config bad.toml
  grep -qF -- "$expected" bad.log || { cat bad.log >&2; fail "$toml: no \"$expected\""; }
done <<'CASES'
level = -6\ntxdelya = 100\n|bad.toml:2: unknown key 'txdelya'; did you mean 'txdelay'?
[tnc]\nprot = 8001\n|bad.toml:2: unknown key 'prot'; did you mean 'port'?
[recieve]\n|bad.toml:1: unknown table 'recieve'; did you mean 'receive'?
level = 6\n|bad.toml:1: --level: must be a level from -40 to 0 dB, not 6
[send]\nmode = "robustt"\n|bad.toml:2: --mode: unknown mode 'robustt'
ptt = [1]\n|bad.toml:1: ptt: give a string, a number or true/false, not a list
CASES

# The TNC: its own tnc.toml over the station's file, both named.
printf 'persist = 20\n' >"$XDG_CONFIG_HOME/chorus/tnc.toml"
printf 'fullduplex = true\npersist = 10\n' >"$station"
. "$(dirname "$0")/onair.inc"
head -c 16000 /dev/zero >quiet.raw
start_tnc T --input quiet.raw --output t.raw --rate 8000
grep -q "settings from $XDG_CONFIG_HOME/chorus/tnc.toml" T.err || { cat T.err >&2; fail "tnc.toml not read"; }
grep -q "settings from $station" T.err || { cat T.err >&2; fail "station.toml not read by the TNC"; }
interrupt "$T_PID"
