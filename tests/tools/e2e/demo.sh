# The first thing a new user runs: the text comes back, with a link report,
# and --wav keeps both ends' audio.
. "$(dirname "$0")/common.inc"
"$CHORUS" demo --wav audio >demo.out 2>demo.err || { cat demo.out demo.err; fail "demo failed"; }
grep -q "^73 de chorus" demo.out || fail "received text missing"
grep -q "S/N per tone" demo.out || fail "link report missing"
grep -q "BLAKE2b .* ok" demo.out || fail "file check missing"
[ -s audio/sent.wav ] && [ -s audio/received.wav ] || fail "audio not kept"
# Robust mode: the same text through the host's soft-decision code.
"$CHORUS" demo --mode robust >robust.out 2>robust.err || { cat robust.out robust.err; fail "robust demo failed"; }
grep -q "^73 de chorus" robust.out || fail "robust mode: received text missing"
# A channel too poor for the text: said so, and a non-zero status.
expect_status 1 poor.err "$CHORUS" demo --snr -5 --fading poor
