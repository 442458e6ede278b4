# Bad input: a clear message and status 2, never a crash, never an output
# file left behind as if it were good.
. "$(dirname "$0")/common.inc"
make_data data.bin 600 5
"$CHORUS" send data.bin -o good.wav -q --repair 0

expect_status 2 e1.log "$CHORUS" send missing.bin -o x.wav
grep -q "missing.bin: no such file" e1.log || fail "missing input not named"
expect_status 2 e2.log "$CHORUS" receive missing.wav
grep -q "missing.wav: no such file" e2.log || fail "missing audio not named"
expect_status 2 e3.log "$CHORUS" receive data.bin
grep -q "cannot read it as audio" e3.log || fail "non-audio input not explained"
expect_status 2 e4.log "$CHORUS" send data.bin -o x.wav --fectype 7
grep -q "fectype" e4.log || fail "bad --fectype not named"
expect_status 2 e5.log "$CHORUS" send data.bin -o x.wav --bitrate fast
expect_status 2 e6.log "$CHORUS" send data.bin -o x.xyz
grep -q "unknown audio file type" e6.log || fail "unknown extension not explained"
expect_status 2 e7.log "$CHORUS" send data.bin -o no/such/folder/x.wav
expect_status 2 e8.log "$CHORUS" receive good.wav --channel 2
grep -q "no channel 2" e8.log || fail "missing channel not explained"
expect_status 2 e9.log "$CHORUS" send data.bin -o x.wav --rate 3000
grep -q "cannot carry" e9.log || fail "too low a rate not explained"
expect_status 2 e10.log "$CHORUS" send data.bin -o x.wav --plugin ./nothing.so
grep -q "cannot load the plug-in" e10.log || fail "missing plug-in not explained"
# A WAV file at a rate the plug-in refuses (500 Hz).
python3 -c "
import wave
w = wave.open('slow.wav', 'wb'); w.setnchannels(1); w.setsampwidth(2); w.setframerate(500)
w.writeframes(bytes(1000)); w.close()"
expect_status 2 e11.log "$CHORUS" receive slow.wav
grep -q "outside what the plug-in accepts" e11.log || fail "refused rate not explained"
[ ! -e x.wav ] && [ ! -e x.xyz ] || fail "an output file was left behind"
no_leftovers .

# Truncated audio: the header promises more than the file holds. What is
# there is read; the cut-off data is reported missing, nothing is written.
size=$(wc -c <good.wav)
head -c $((size * 2 / 3)) good.wav >cut.wav
expect_status 1 e12.log "$CHORUS" receive cut.wav -o cut.bin
[ ! -e cut.bin ] || fail "data written from truncated audio"
# Garbage after a valid header, and an empty file.
head -c 44 good.wav >hdr.wav && make_data noise.bin 20000 6 && cat noise.bin >>hdr.wav
expect_status 1 e13.log "$CHORUS" receive hdr.wav -o hdr.bin
: >empty.wav
expect_status 2 e14.log "$CHORUS" receive empty.wav
no_leftovers .
