# A receiver given no modem options hears a sender whatever code or robust
# rate it chose, says which one the data came with, and gives each frame
# once; explicit options narrow what it listens for, with a hint when a
# strong signal then decodes nothing.
. "$(dirname "$0")/common.inc"
make_data data.bin 900 8

for case in "0 --fectype 0" "1 --fectype 1" "2 --fectype 2" "3 --fectype 3" \
            "robust-strong --mode robust-strong" "robust-slow --mode robust-slow"; do
  set -- $case
  name=$1
  shift
  "$CHORUS" send data.bin -o "tx-$name.wav" -q --block 64 "$@"
  "$CHORUS" channel "tx-$name.wav" "rx-$name.wav" --snr 25 --offset 12 --seed 9
  expect_status 0 "rx-$name.log" "$CHORUS" receive "rx-$name.wav" -o "out-$name.bin"
  cmp data.bin "out-$name.bin" || fail "$name: data differs"
  case $name in
    robust*) setting="mode $name" ;;
    *) setting="fectype $name (" ;;
  esac
  grep -q "sent with $setting" "rx-$name.log" || { cat "rx-$name.log" >&2; fail "$name: setting not named"; }
  # Every setting that decoded nothing stays silent: one report per
  # transmission, each frame counted once.
  receptions=$(grep -c "carrier lost" "rx-$name.log")
  locks=$(grep -c "locked on the preamble" "rx-$name.log")
  [ "$receptions" -eq "$locks" ] || { cat "rx-$name.log" >&2; fail "$name: $locks locks but $receptions reports"; }
done

# Narrowed to another code: nothing, and a hint that names the option.
expect_status 1 narrow.log "$CHORUS" receive rx-2.wav -o narrow.bin --fectype 1
grep -q "hint: a strong signal (S/N [0-9]* dB) decoded nothing with --fectype 1; the sender may use another code: try without --fectype" narrow.log ||
  { cat narrow.log >&2; fail "no hint for a code mismatch"; }
[ "$(grep -c "hint:" narrow.log)" -eq 1 ] || fail "the hint is given more than once"
# Narrowed to the right one: no hint.
expect_status 0 right.log "$CHORUS" receive rx-2.wav -o right.bin --fectype 2
! grep -q "hint:" right.log || { cat right.log >&2; fail "hint given where the setting was right"; }
# --mode block hears every block code but no robust rate.
expect_status 0 block.log "$CHORUS" receive rx-1.wav -o block.bin --mode block
expect_status 1 block2.log "$CHORUS" receive rx-robust-strong.wav -o block2.bin --mode block
no_leftovers .

# The TNC too: a Hamming sender heard without options, the setting and the
# input level logged.
. "$(dirname "$0")/onair.inc"
start_tnc T --input rx-1.wav --output tnc.wav --level -6
wait_until 60 grep -q "frames sent with fectype 1 (Hamming(15,11))" T.err ||
  { cat T.err >&2; fail "tnc: setting not logged"; }
grep -q "input level -[0-9.]* dBFS rms" T.err || { cat T.err >&2; fail "tnc: no input level"; }
interrupt "$T_PID"
[ "$STATUS" -eq 0 ] || { cat T.err >&2; fail "tnc ended with status $STATUS"; }
