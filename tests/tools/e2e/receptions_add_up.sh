# Receptions that add up: two partial receptions in separate runs merge
# through the state kept beside the output; a damaged state is refused; a
# write that fails keeps the state, and a later receive finishes the file;
# a repair send of only what is missing completes a reception.
. "$(dirname "$0")/common.inc"
make_data data.bin 2000 7
# The block code: the cuts below are where its transmissions lie.
"$CHORUS" send data.bin -o tx.raw -q --repair 0 --mode block
# Three transmissions of about 10 s from 0.2 s, 0.5 s apart (8000 Hz raw).
blank() { # in out from_s to_s
  python3 - "$@" <<'PY'
import sys
b = bytearray(open(sys.argv[1], "rb").read())
lo, hi = (2 * int(float(t) * 8000) for t in sys.argv[3:5])
b[lo:hi] = bytes(hi - lo)
open(sys.argv[2], "wb").write(b)
PY
}
blank tx.raw a.raw 10.4 20.6
blank tx.raw b.raw 0 10.4

# The folder is made; the state is kept there.
expect_status 1 a.log "$CHORUS" receive a.raw --rate 8000 -d inbox
state=$(ls inbox/*.chorus-state)
[ ! -e inbox/data.bin ] || fail "incomplete file written"
cp "$state" kept

# A damaged or cut state is refused before any audio is read.
python3 -c "import sys; b = bytearray(open('kept', 'rb').read()); b[len(b) // 2] ^= 1; open('$state', 'wb').write(b)"
expect_status 2 t1.log "$CHORUS" receive b.raw --rate 8000 -d inbox
grep -q "damaged reception state (check failed" t1.log || fail "changed state not refused"
head -c 100 kept >"$state"
expect_status 2 t2.log "$CHORUS" receive b.raw --rate 8000 -d inbox
grep -q "damaged reception state" t2.log || fail "cut state not refused"
[ ! -e inbox/data.bin ] || fail "written from a damaged state"
cp kept "$state"

# Disk full: nothing but the old state is left, and the status says so.
(
  trap '' XFSZ
  ulimit -f 2
  expect_status 2 full.log "$CHORUS" receive b.raw --rate 8000 -d inbox
)
grep -q "File too large" full.log || fail "failed write not explained"
grep -q "the reception is kept" full.log || fail "state not said to be kept"
[ ! -e inbox/data.bin ] || fail "file written on a full disk"
no_leftovers inbox
cmp -s kept "$state" || fail "state changed by a failed session"

# The second recording completes the file; the state goes with it.
expect_status 0 b.log "$CHORUS" receive b.raw --rate 8000 -d inbox
cmp data.bin inbox/data.bin || fail "merged file differs"
[ ! -e "$state" ] || fail "state left after the file was written"

# A repair send of only what the report asks for.
expect_status 1 c.log "$CHORUS" receive a.raw --rate 8000 -d inbox2
missing=$(sed -n "s/.*chorus send FILE --only '\(.*\)'$/\1/p" c.log)
[ -n "$missing" ] || { cat c.log; fail "no request in the report"; }
"$CHORUS" send data.bin --only "$missing" --repair 0 -o only.raw -q
[ "$(wc -c <only.raw)" -lt "$(($(wc -c <tx.raw) / 2))" ] || fail "repair send not shorter"
expect_status 0 d.log "$CHORUS" receive only.raw --rate 8000 -d inbox2
cmp data.bin inbox2/data.bin || fail "file after the repair send differs"

# The same from the state file itself.
expect_status 1 e.log "$CHORUS" receive b.raw --rate 8000 -d inbox3
"$CHORUS" send data.bin --repair-for inbox3/*.chorus-state -o for.raw -q
expect_status 0 f.log "$CHORUS" receive for.raw --rate 8000 -d inbox3
cmp data.bin inbox3/data.bin || fail "file after --repair-for differs"
