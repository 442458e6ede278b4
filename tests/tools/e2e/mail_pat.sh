# Mail between two Winlink clients over chorus: two chorus mail stations
# on live audio paths with noise, a frequency offset and fading between
# them, each with its own Pat (its own configuration and mailbox, no
# network). B's Pat listens for peer-to-peer links; A's composes a message
# to B with a binary attachment and connects: the message arrives in B's
# mailbox with the attachment byte for byte. B's reply reaches A on the
# next connection.
# labels: live-audio long-session
# timeout: 900
# processors: 2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.inc"
. "$here/onair.inc"
. "$here/arq.inc"

command -v pat-winlink >/dev/null || fail "pat-winlink is not installed (scripts/setup)"

# MAIL_CHANNEL: the paths' impairment, e.g. "--snr 10 --fading poor" by hand.
# shellcheck disable=SC2086
arq_air ${MAIL_CHANNEL:---snr 22 --fading moderate --offset 3}

# mail_station NAME CAPTURE PLAYBACK: chorus mail on a free pair of ports;
# sets NAME_PORT.
mail_station() {
  "$CHORUS" mail --port 0 --capture-device "$2" --playback-device "$3" --reply-wait 2 \
    >"$1.out" 2>"$1.log" &
  started $!
  wait_until 30 grep -q "host interface on TCP ports" "$1.out" ||
    { cat "$1.log" >&2; fail "chorus mail $1 did not start"; }
  eval "${1}_PORT=$(sed -n 's/.*TCP ports \([0-9]*\) .*/\1/p' "$1.out")"
}
mail_station A a_rx.monitor a_tx
mail_station B b_rx.monitor b_tx

# pat_home NAME CALL PORT: a Pat of its own; `pat NAME args...` runs it.
pat_home() {
  mkdir -p "$SCRATCH/pat$1/cfg/pat"
  cat >"$SCRATCH/pat$1/cfg/pat/config.json" <<JSON
{
  "mycall": "$2",
  "secure_login_password": "",
  "locator": "JO59jw",
  "listen": [],
  "ardop": {
    "addr": "127.0.0.1:$3",
    "arq_bandwidth": {"Forced": false, "Max": 500},
    "rig": "",
    "ptt_ctrl": false,
    "beacon_interval": 0,
    "cwid_enabled": false
  }
}
JSON
}
pat() {
  who=$1
  shift
  HOME="$SCRATCH/pat$who" XDG_CONFIG_HOME="$SCRATCH/pat$who/cfg" \
    XDG_DATA_HOME="$SCRATCH/pat$who/data" XDG_STATE_HOME="$SCRATCH/pat$who/state" \
    exec pat-winlink "$@"
}
pat_home A N0AAA "$A_PORT"
pat_home B N0BBB "$B_PORT"

WEB_PORT=$(free_port)
# In the background the function's subshell becomes Pat itself (exec), so
# that cleanup ends Pat and not only a shell around it.
pat B --listen ardop http --addr "127.0.0.1:$WEB_PORT" >patB.log 2>&1 &
started $!
wait_until 30 grep -q "TNC (chorus" patB.log || { cat patB.log >&2; fail "B's Pat did not start"; }
sleep 1

make_data attach.bin "${MAIL_BYTES:-1000}" 31
printf 'Hello B, the file is attached.\n' |
  (pat A compose --p2p-only -s "chorus test" -a attach.bin N0BBB) >compose.log 2>&1 ||
  { cat compose.log >&2; fail "pat compose failed"; }

# connect NAME: the first Pat calls B and exchanges what is waiting.
connect() {
  started_at=$(date +%s)
  (pat A connect ardop:///N0BBB) >"connect$1.log" 2>&1 ||
    { cat "connect$1.log" A.log B.log patB.log >&2; fail "connection $1 failed"; }
  echo "connection $1: $(($(date +%s) - started_at)) s"
}
connect 1

inbox=$SCRATCH/patB/data/pat/mailbox/N0BBB/in
msg=$(ls "$inbox"/*.b2f 2>/dev/null | head -n 1)
[ -n "$msg" ] || { cat connect1.log A.log B.log >&2; fail "no message in B's mailbox"; }
mkdir -p got && (cd got && pat B extract "$msg") >/dev/null 2>&1 ||
  fail "cannot extract the attachment"
cmp attach.bin got/attach.bin || fail "attachment changed on the way"
grep -q "Hello B" "$msg" || fail "message body missing"

printf 'Thanks A, got it.\n' |
  (pat B compose --p2p-only -s "re: chorus test" N0AAA) >compose2.log 2>&1 ||
  { cat compose2.log >&2; fail "pat compose (reply) failed"; }
connect 2
ls "$SCRATCH/patA/data/pat/mailbox/N0AAA/in/"*.b2f >/dev/null 2>&1 ||
  { cat connect2.log A.log B.log >&2; fail "the reply did not reach A"; }
grep -l "Thanks A" "$SCRATCH/patA/data/pat/mailbox/N0AAA/in/"*.b2f >/dev/null ||
  fail "the reply's body is missing"
echo "--- A's Pat"
cat connect1.log connect2.log
