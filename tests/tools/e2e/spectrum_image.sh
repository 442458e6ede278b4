# chorus spectrum draws a recording's waterfall and marks the offset the
# receiver measured; it never replaces a file unasked and refuses what is
# not audio with a clear error.
. "$(dirname "$0")/common.inc"

make_data msg.bin 300 7
"$CHORUS" send msg.bin -o clean.wav --mode block 2>/dev/null
"$CHORUS" channel clean.wav shifted.wav --snr 12 --offset 40 2>/dev/null

expect_status 0 draw.log "$CHORUS" spectrum shifted.wav -o wf.png
head -c 8 wf.png | od -An -tx1 | grep -q '89 50 4e 47 0d 0a 1a 0a' || fail "not a PNG"
grep -q 'locked, offset +4[0-9]\.[0-9] Hz' draw.log || fail "offset not measured: $(cat draw.log)"

# The picture is as tall as the audio is long (20 lines a second) plus margins.
height=$(python3 -c "import struct,sys; d=open('wf.png','rb').read(24); print(struct.unpack('>I', d[20:24])[0])")
[ "$height" -gt 200 ] || fail "picture only $height pixels tall"

expect_status 2 again.log "$CHORUS" spectrum shifted.wav -o wf.png
grep -q 'exists' again.log || fail "overwrote without --force"
expect_status 0 force.log "$CHORUS" spectrum shifted.wav -o wf.png --force

printf 'not audio at all' >bad.wav
expect_status 2 bad.log "$CHORUS" spectrum bad.wav -o bad.png
[ ! -e bad.png ] || fail "wrote a picture of nothing"
# Shorter than one line: an error, not an empty picture.
head -c 100 clean.wav >tiny.wav
expect_status 2 tiny.log "$CHORUS" spectrum tiny.wav -o tiny.png
[ ! -e tiny.png ] || fail "wrote a picture of nothing"
echo "spectrum image ok"
