# An ARQ session over paths with moderate two-path fading at a moderate
# S/N in both directions: the file still arrives byte for byte, whatever
# the session had to repeat or repair on the way.
# labels: live-audio long-session
# processors: 2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.inc"
. "$here/onair.inc"
. "$here/arq.inc"

arq_air --snr 18 --fading moderate --offset 3
bytes=${ARQ_BYTES:-800}  # larger by hand, as in arq_clean.sh
make_data data.bin "$bytes" 22
arq_listen
arq_send 0 data.bin --reply-wait 2 --tries 8
arq_transcripts
cmp data.bin inbox/data.bin || fail "file changed on the way"
grep -q "outcome: complete" A.out || fail "no outcome in the report"
