# chorus channel from the command line: pipes and files, lengths, seeds,
# the clipping report, and errors that leave no output behind.
. "$(dirname "$0")/common.inc"

# 16000 samples of a steady periodic signal (4-sample period) at about
# -40 dB, and a similar one near full scale.
yes abcdefg | head -c 32000 | tr 'bdf\n' '\000\001\377\376' >in.raw
yes abcdefg | head -c 32000 >loud.raw

"$CHORUS" channel --help | grep -q -- '--snr' || fail "help lacks --snr"

# Pipe to pipe keeps the length; the same seed gives the same output, another
# seed another one.
set -- --snr 10 --offset 30 --fading moderate --power -5
"$CHORUS" channel - a.raw "$@" --seed 5 <in.raw
"$CHORUS" channel - - "$@" --seed 5 <in.raw >b.raw
"$CHORUS" channel - c.raw "$@" --seed 6 <in.raw
[ "$(wc -c <b.raw)" -eq 32000 ] || fail "length changed: $(wc -c <b.raw)"
cmp -s a.raw b.raw || fail "same seed, different output"
if cmp -s a.raw c.raw; then fail "different seeds, same output"; fi

# 1000 ppm: 16016 samples out of 16000.
"$CHORUS" channel - - --ppm 1000 <in.raw >d.raw
[ "$(wc -c <d.raw)" -eq 32032 ] || fail "ppm length $(wc -c <d.raw)"

# Through a WAV file and back to raw: the file keeps the length and the
# rate (a 5000 Hz offset is refused at 8000 Hz, accepted at 11025 Hz).
"$CHORUS" channel - e.wav --rate 11025 --snr 20 <in.raw
"$CHORUS" channel e.wav e.raw --offset 5000
[ "$(wc -c <e.raw)" -eq 32000 ] || fail "wav round trip length $(wc -c <e.raw)"

# A loud input at 0 dB S/N overshoots full scale: reported, not an error.
expect_status 0 f.err "$CHORUS" channel - f.raw --snr 0 <loud.raw
grep -q clipped f.err || fail "clipping not reported"

# Errors: status 2, a message, and no output file.
check_error() { # input options...
  input=$1
  shift
  rm -f out.wav
  expect_status 2 err.txt "$CHORUS" channel "$@" out.wav <"$input"
  [ -s err.txt ] || fail "no message for: $*"
  [ ! -e out.wav ] || fail "output left behind by: $*"
}
check_error in.raw - --offset 4000
check_error in.raw - --fading awful
check_error in.raw - --ppm 20000
check_error in.raw missing.wav
echo "not audio" >text.wav
check_error in.raw text.wav
head -c 8000 /dev/zero >silent.raw
check_error silent.raw - --snr 10
no_leftovers .
