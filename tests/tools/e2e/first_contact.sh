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
CASES
expect_status 2 far.err "$CHORUS" frobnicate
if grep -q "did you mean" far.err; then fail "suggested a name for frobnicate: $(cat far.err)"; fi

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
