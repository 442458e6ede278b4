# Robust mode end to end: send and receive code in the host with soft
# decisions; a file must arrive byte for byte where the plug-in's strongest
# block code loses it, on a clean channel and under poor fading.
. "$(dirname "$0")/common.inc"
make_data data.bin 1500 3

through() { # name S/N fading seed send-and-receive-options...
  name=$1 snr=$2 fading=$3 seed=$4
  shift 4
  "$CHORUS" send data.bin -o "$name.tx.wav" -q "$@"
  "$CHORUS" channel "$name.tx.wav" "$name.rx.wav" --snr "$snr" --fading "$fading" --seed "$seed"
}

# 3 dB on a clean channel: Reed-Muller loses frames, robust mode none.
through rm 3 none 21 --fectype 3
expect_status 1 rm.log "$CHORUS" receive rm.rx.wav -o rm.bin --fectype 3
through fast 3 none 21 --mode robust
expect_status 0 fast.log "$CHORUS" receive fast.rx.wav -o fast.bin --mode robust
cmp data.bin fast.bin || fail "robust: data differs"
# The plug-in runs without its block code here: no code-word counts.
grep -q "FEC:" rm.log || fail "no code-word counts for the block code"
! grep -q "FEC:" fast.log || fail "code-word counts reported in robust mode"

# The slow rate well below 0 dB.
through slow -1 none 22 --mode robust-slow
expect_status 0 slow.log "$CHORUS" receive slow.rx.wav -o slow.bin --mode robust-slow
cmp data.bin slow.bin || fail "robust-slow: data differs"

# The punctured rate at the slow rate's plug-in bit rate, received with no
# options: the receiver at 1000 bit/s tells the rates apart by the header.
through mid -1 none 24 --mode robust-mid
expect_status 0 mid.log "$CHORUS" receive mid.rx.wav -o mid.bin
cmp data.bin mid.bin || fail "robust-mid: data differs"

# Poor fading (two paths, fast fades): the strong rate gets the file through.
through poor 20 poor 23 --mode robust-strong
expect_status 0 poor.log "$CHORUS" receive poor.rx.wav -o poor.bin --mode robust-strong
cmp data.bin poor.bin || fail "robust-strong under poor fading: data differs"

# A robust transmission is nothing to a block-code receiver, and a
# receiver at another plug-in bit rate finds no robust transmission in it.
expect_status 1 cross.log "$CHORUS" receive fast.rx.wav -o cross.bin --mode block
expect_status 1 cross2.log "$CHORUS" receive fast.rx.wav -o cross2.bin --mode robust-slow
[ ! -e cross.bin ] && [ ! -e cross2.bin ] || fail "wrote a file from the wrong mode"

# Settings robust mode sets itself cannot be given otherwise; unknown modes
# are refused.
expect_status 2 e1.log "$CHORUS" send data.bin -o e1.wav --mode robust --fectype 3
grep -q "fectype" e1.log || fail "no reason given for --fectype with robust mode"
[ ! -e e1.wav ] || fail "output left behind by a refused send"
expect_status 2 e2.log "$CHORUS" receive fast.rx.wav --mode robust --bitrate 1000
expect_status 2 e3.log "$CHORUS" send data.bin -o e3.wav --mode turbo
no_leftovers .
