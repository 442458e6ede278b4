# Every default that --help prints is the one the command uses: for each
# option whose help gives a value ("=8" after its type, "(default 30)" in
# its text), the command run with that value given must do exactly what it
# does without it (the same output and report). Run on the commands that
# work on files, where the outcome can be compared; "(default: ...)" is a
# description, not a value, and is not run.
. "$(dirname "$0")/common.inc"
# The plug-in fills the end of each transmission with random symbols drawn
# from the time of day: one second for every run here, so that two runs can
# be compared sample for sample.
cat >fixedtime.c <<'EOF'
#include <time.h>
time_t time(time_t *t) {
    if (t) *t = 1700000000;
    return 1700000000;
}
EOF
cc -shared -fPIC -o fixedtime.so fixedtime.c
export LD_PRELOAD="$SCRATCH/fixedtime.so"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
make_data data.bin 400 12
"$CHORUS" send data.bin -o robust.wav -q
"$CHORUS" send data.bin -o block.wav -q --mode block
sox robust.wav block.wav heard.wav
"$CHORUS" channel heard.wav noisy.wav --snr 20 --seed 2

cat >defaults.py <<'PY'
import os, re, subprocess, sys

chorus = os.environ["CHORUS"]

def options(command):
    """(option, default) for every option whose help gives a value."""
    text = subprocess.run([chorus, *command, "--help"], capture_output=True, text=True,
                          check=True).stdout
    entries = []
    for line in text.splitlines():
        if re.match(r"  -", line):
            entries.append(line)
        elif re.match(r" {20,}\S", line) and entries:
            entries[-1] += " " + line.strip()  # the text under a long option name
    found = []
    for entry in entries:
        names = re.match(r"\s*(\S+)", entry).group(1).split(",")
        long = [n for n in names if n.startswith("--")][0]
        if long in ("--help", "--version"):
            continue
        typed = re.match(r"\s*\S+ (\S+)", entry)
        given = re.search(r"=(\S+)$", typed.group(1)) if typed else None
        text_default = re.search(r"\(default ([^\s:;,)]+)[;,)]", entry)
        for d in (given, text_default):
            if d:
                found.append((long, d.group(1)))
    return found

def outcome(command, outputs):
    for f in outputs:
        if os.path.exists(f):
            os.remove(f)
    run = subprocess.run([chorus, *command], capture_output=True)
    # Progress lines come as the machine's speed allows.
    report = b"".join(l for l in run.stderr.splitlines(True) if not re.match(rb"\w+: +\d+ % \(", l))
    return run.returncode, run.stdout, report, [open(f, "rb").read() for f in outputs]

# command, options that make it run, outputs compared beside the report
cases = [
    (["send"], ["data.bin", "-o", "out.wav"], ["out.wav"]),
    (["receive"], ["noisy.wav", "-v", "-o", "out.bin"], ["out.bin"]),
    (["channel"], ["heard.wav", "out.wav", "--snr", "10"], ["out.wav"]),
    (["spectrum"], ["noisy.wav", "-o", "out.png"], ["out.png"]),
    (["demo"], [], []),
]
failures, checked = [], 0
for command, args, outputs in cases:
    base = outcome(command + args, outputs)
    if base[0] != 0:
        sys.exit("%s: status %d: %s" % (" ".join(command + args), base[0], base[2].decode()))
    for option, value in options(command):
        got = outcome(command + args + [option, value], outputs)
        checked += 1
        if got != base:
            failures.append("chorus %s: %s %s (as --help says is the default) changes what it "
                            "does%s" % (" ".join(command), option, value,
                                        ": " + got[2].decode()[-300:] if got[0] else ""))
for f in failures:
    print(f, file=sys.stderr)
if checked < 10:
    sys.exit("only %d defaults found in the help: the parser no longer reads it" % checked)
sys.exit(1 if failures else 0)
PY
python3 defaults.py || fail "defaults in --help that the commands do not use"
