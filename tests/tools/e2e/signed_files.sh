# Signed files through a real sound server. A receiver with a trust file
# writes a file signed by a trusted key as usual; the same file signed by
# another key that claims the same call sign, and a file sent with a
# signature forged on the air by a third station, go to untrusted/ and are
# reported as NOT TRUSTED. A receiver without --trust takes the signed file
# as any other. Station keys are private files, and a damaged trust file
# stops receive before anything is opened.
# labels: live-audio
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.inc"
. "$here/onair.inc"

"$CHORUS" key new alice.key --call n0call >alice.line 2>key.log
[ "$(stat -c %a alice.key)" = 600 ] || fail "the key file is not private"
grep -q "readable by you only" key.log || fail "key new does not say where the key went"
"$CHORUS" key new mallory.key --call N0CALL >/dev/null 2>&1
expect_status 2 again.log "$CHORUS" key new alice.key --call N0CALL
grep -q "exists; --force replaces it" again.log || fail "an existing key not protected"
"$CHORUS" key show alice.key >shown.line
cmp alice.line shown.line || fail "key show differs from key new"
{ echo "# the peers of this station"; cat alice.line; } >peers.txt
alice_id=$(sed -n 's/.*# key id \([0-9a-f]*\)$/\1/p' alice.line)
[ -n "$alice_id" ] || fail "no key id in: $(cat alice.line)"

printf 'W1AW N0T-A-KEY\n' >bad-peers.txt
expect_status 2 badtrust.log "$CHORUS" receive --trust bad-peers.txt -d never nothing.wav
grep -q "bad-peers.txt:1: the key of W1AW is not 64 hex digits" badtrust.log ||
  fail "a bad trust line not explained: $(cat badtrust.log)"
[ ! -e never ] || fail "receive went on with a bad trust file"

make_data msg.txt 600 31
make_data other.txt 400 32
start_pulse
null_sink air 48000

# listen FOLDER [options]: a receiver on the air until interrupted.
listen() {
  dir=$1
  shift
  "$CHORUS" receive --device air.monitor -d "$dir" "$@" 2>"$dir.log" &
  RX=$!
  started $RX
  wait_until 20 grep -q "receiving from" "$dir.log" || { cat "$dir.log" >&2; fail "receive did not start"; }
}

# 1. Signed by a trusted key: delivered as trusted. Then other.txt, sent
# unsigned while a third station transmits a signature of it in
# N0CALL's name that N0CALL's key never made.
listen inbox --trust peers.txt
"$CHORUS" send msg.txt --key alice.key --device air 2>send1.log
grep -q "signed by N0CALL (key $alice_id)" send1.log || fail "send does not say it signed"
wait_until 30 test -s inbox/msg.txt || { cat inbox.log >&2; fail "the signed file did not arrive"; }

start_tnc EVIL --playback-device air --capture-device air.monitor
python3 - "$EVIL_PORT" "$alice_id" <<'PY'
import hashlib, os, socket, struct, sys
content = open("other.txt", "rb").read()
name = b"other.txt"
h = hashlib.blake2b(digest_size=32)
for part in (name, content):
    h.update(struct.pack("<Q", len(part)))
    h.update(part)
frame = b"S\x01" + h.digest() + bytes.fromhex(sys.argv[2]) + b"\x06N0CALL" + os.urandom(64)
frame = frame.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc")
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"\xc0\x00" + frame + b"\xc0")
s.close()
PY
wait_until 30 grep -Eq "sent 1 frame" EVIL.err || { cat EVIL.err >&2; fail "the forger never transmitted"; }
"$CHORUS" send other.txt --device air 2>send2.log
wait_until 30 test -s inbox/untrusted/other.txt || { cat inbox.log >&2; fail "the forged file did not arrive"; }
interrupt "$RX"
cat inbox.log
[ "$STATUS" -eq 1 ] || fail "receive: status $STATUS with an untrusted file, wanted 1"
cmp msg.txt inbox/msg.txt || fail "the signed file changed"
cmp other.txt inbox/untrusted/other.txt || fail "the untrusted file changed"
[ ! -e inbox/other.txt ] || fail "the forged file was delivered as trusted"
grep -q "'msg.txt': .* ok; signed by N0CALL (key $alice_id), trusted" inbox.log ||
  fail "the trusted file not reported as such"
grep -q "'other.txt': .* ok; NOT TRUSTED: FORGED signature, claims N0CALL (key $alice_id)" inbox.log ||
  fail "the forged signature not reported"
grep -q "1 file NOT TRUSTED, kept apart in inbox/untrusted" inbox.log || fail "no summary"

# 2. The same file signed by another key claiming N0CALL: kept apart.
listen inbox2 --trust peers.txt
"$CHORUS" send msg.txt --key mallory.key --device air 2>send3.log
wait_until 30 test -s inbox2/untrusted/msg.txt || { cat inbox2.log >&2; fail "the re-signed file did not arrive"; }
interrupt "$RX"
[ ! -e inbox2/msg.txt ] || fail "a file signed by an unlisted key was delivered as trusted"
grep -q "NOT TRUSTED: signed as N0CALL (key [0-9a-f]*), a key the trust file does not list for N0CALL" \
  inbox2.log || { cat inbox2.log >&2; fail "the unlisted key not reported"; }

# 3. Without --trust the signature changes nothing: the file arrives as always.
listen inbox3
"$CHORUS" send msg.txt --key alice.key --device air 2>send4.log
wait_until 30 test -s inbox3/msg.txt || { cat inbox3.log >&2; fail "the signed file did not arrive without --trust"; }
interrupt "$RX"
[ "$STATUS" -eq 0 ] || fail "receive without --trust: status $STATUS"
cmp msg.txt inbox3/msg.txt || fail "the file changed"
if grep -q "TRUSTED\|untrusted" inbox3.log; then fail "a receiver without --trust judged the file"; fi
