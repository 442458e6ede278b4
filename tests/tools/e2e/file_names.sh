# A received name never leaves the output folder and never replaces a file
# unasked.
. "$(dirname "$0")/common.inc"
make_data data.bin 300 7
"$CHORUS" send data.bin --name ../../escape.bin -o tx.wav -q
mkdir -p inbox/sub
expect_status 0 r1.log "$CHORUS" receive tx.wav -d inbox/sub
cmp data.bin inbox/sub/escape.bin || fail "not written inside the folder"
[ ! -e escape.bin ] && [ ! -e inbox/escape.bin ] || fail "name escaped the folder"
expect_status 0 r2.log "$CHORUS" receive tx.wav -d inbox/sub
cmp data.bin inbox/sub/escape.bin.1 || fail "second copy not written beside the first"
echo keep >inbox/sub/escape.bin
expect_status 0 r3.log "$CHORUS" receive tx.wav -d inbox/sub --force
cmp data.bin inbox/sub/escape.bin || fail "--force did not replace"
