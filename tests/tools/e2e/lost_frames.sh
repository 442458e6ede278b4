# A reception that loses frames says what to ask the sender for, writes
# nothing but its state and exits 1; --partial keeps what arrived from the
# file's start under a .partial name.
. "$(dirname "$0")/common.inc"
make_data data.bin 3000 4
"$CHORUS" send data.bin -o tx.raw -q --name data.bin --repair 0 --txlen 10
# Blank 4 s of the second transmission (raw samples, 8000 Hz, 2 bytes each).
python3 - <<'PY'
b = bytearray(open("tx.raw", "rb").read())
start = 2 * 8000 * 14
b[start:start + 2 * 8000 * 4] = bytes(2 * 8000 * 4)
open("rx.raw", "wb").write(b)
PY
mkdir inbox
expect_status 1 rx.log "$CHORUS" receive rx.raw --rate 8000 -d inbox
grep -q "more frames needed: chorus send FILE --only 'g0:" rx.log || { cat rx.log; fail "missing frames not reported"; }
[ "$(ls -A inbox)" = "$(ls -A inbox | grep '[.]chorus-state$')" ] || fail "something was written: $(ls -A inbox)"
expect_status 1 rx2.log "$CHORUS" receive rx.raw --rate 8000 -o out.bin
[ ! -e out.bin ] || fail "out.bin written from an incomplete reception"
no_leftovers .

expect_status 1 rx3.log "$CHORUS" receive rx.raw --rate 8000 -d inbox --partial
[ -f inbox/data.bin.partial ] || fail "no partial file"
# The first transmission's frames arrived; the partial file stops at the
# first missing block rather than padding what never came.
size=$(wc -c <inbox/data.bin.partial)
[ "$size" -ge 512 ] && [ "$size" -lt 3000 ] || fail "partial file of $size bytes"
cmp -n "$size" data.bin inbox/data.bin.partial || fail "received blocks not in place"

# The file sent again, this time losing the first transmission: the two
# receptions together are complete.
python3 - <<'PY'
b = bytearray(open("tx.raw", "rb").read())
b[0:2 * 8000 * 8] = bytes(2 * 8000 * 8)
open("rx2.raw", "wb").write(b)
PY
expect_status 1 rx4.log "$CHORUS" receive rx2.raw --rate 8000 -o merged.bin
expect_status 0 rx5.log "$CHORUS" receive rx.raw rx2.raw --rate 8000 -o merged.bin
cmp data.bin merged.bin || fail "merged data differs"
[ ! -e merged.bin.chorus-state ] || fail "reception state left after the file was written"

# A pipe named as the output is written in place and keeps no state beside
# it: a file renamed over a device or pipe (-o /dev/null) would replace it.
mkfifo pipe
timeout 60 cat pipe >piped.bin &
reader=$!
expect_status 0 rx6.log "$CHORUS" receive rx.raw rx2.raw --rate 8000 -o pipe --force
wait "$reader" || fail "nothing came through the pipe"
[ -p pipe ] || fail "the pipe was replaced"
cmp data.bin piped.bin || fail "data through the pipe differs"
expect_status 1 rx7.log "$CHORUS" receive rx.raw --rate 8000 -o pipe
[ -p pipe ] && [ ! -e pipe.chorus-state ] || fail "state kept beside a pipe"
