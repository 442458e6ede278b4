# The first thing a new user runs: the text comes back, with a link report,
# and --wav keeps both ends' audio.
. "$(dirname "$0")/common.inc"
"$CHORUS" demo --wav audio >demo.out 2>demo.err || { cat demo.out demo.err; fail "demo failed"; }
grep -q "^73 de chorus" demo.out || fail "received text missing"
grep -q "S/N per tone" demo.out || fail "link report missing"
grep -q "BLAKE2b .* ok" demo.out || fail "file check missing"
[ -s audio/sent.wav ] && [ -s audio/received.wav ] || fail "audio not kept"
grep -q "mode robust (convolutional code" demo.out || fail "the demo does not send as send does"
# The block code: the same text through the plug-in's own code.
"$CHORUS" demo --mode block >block.out 2>block.err || { cat block.out block.err; fail "block demo failed"; }
grep -q "^73 de chorus" block.out || fail "block code: received text missing"
grep -q "fectype 3, depth 8" block.out || fail "block code: not reported"
# A channel too poor for the text: said so, and a non-zero status.
expect_status 1 poor.err "$CHORUS" demo --snr -5 --fading poor
