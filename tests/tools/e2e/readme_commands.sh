# The README's commands as a new user types them on a fresh machine: every
# program they name is one that scripts/setup installs (no sudo, which a
# root shell may lack), every chorus command and option exists, every make
# target and man page too, and the file commands of the walk-through run
# offline, in order, as written.
. "$(dirname "$0")/common.inc"
readme=$(cd "$(dirname "$0")/../../.." && pwd)/README.md
makefile=$(dirname "$readme")/Makefile
echo "a note for the walk-through" >notes.txt

README="$readme" MAKEFILE="$makefile" python3 - <<'PY' || fail "README commands"
import os, re, shlex, shutil, subprocess, sys

chorus = os.environ["CHORUS"]
readme = open(os.environ["README"]).read()
targets = set(re.findall(r"^([a-z][a-z-]*):", open(os.environ["MAKEFILE"]).read(), re.M))
commands = subprocess.run([chorus, "--help"], capture_output=True, text=True).stdout
commands = re.findall(r"^  ([a-z][a-z-]*) ", commands.split("Subcommands:")[1], re.M)
# Commands that run without a sound card or a radio, on files.
offline = {"send", "receive", "channel", "spectrum", "demo"}

def chorus_names(words):
    """The command words (chorus send, chorus arq send) and the long
    options of a chorus command line."""
    path, opts = [], []
    for w in words[1:]:
        if w.startswith("--"):
            opts.append(w.split("=")[0])
        elif not opts and (not path or path == ["arq"]):
            path.append(w)
    return path, opts

problems, ran = [], 0
for block in re.findall(r"```sh\n(.*?)```", readme, re.S):
    for line in block.splitlines():
        line = re.sub(r"\s+#.*$", "", line).strip()
        if not line:
            continue
        segments = [shlex.split(s) for s in line.split("|")]
        for words in segments:
            program = words[0]
            if program == "sudo":
                problems.append("%s: sudo, which a root shell may not have" % line)
            elif program == "chorus":
                path, opts = chorus_names(words)
                if path and path[0] not in commands:
                    problems.append("%s: no command %s" % (line, path[0]))
                    continue
                help_text = subprocess.run([chorus, *path, "--help"], capture_output=True,
                                           text=True).stdout
                known = set(re.findall(r"(?:^|[ ,])(--[a-z][a-z-]*)", help_text, re.M))
                for o in opts:
                    if o not in known:
                        problems.append("%s: chorus %s has no %s" % (line, " ".join(path), o))
            elif program == "make":
                for t in words[1:]:
                    if t not in targets:
                        problems.append("%s: no make target %s" % (line, t))
            elif program == "man":
                if not (words[1] == "chorus" or words[1][len("chorus-"):] in commands):
                    problems.append("%s: no man page %s" % (line, words[1]))
            elif shutil.which(program) is None:
                problems.append("%s: %s is not installed (scripts/setup)" % (line, program))
        # The walk-through on files runs as written (not what needs a sound
        # card: --device, or the station's, for send without -o and receive
        # without an input).
        words = segments[0]
        on_files = not ((words[1:2] == ["send"] and "-o" not in words) or
                        (words[1:2] == ["receive"] and words[2:3] and words[2].startswith("-")))
        if (len(segments) == 1 and words[0] == "chorus" and words[1] in offline and on_files
                and not {"--device", "--web", "--repair-for", "--only"} & set(words)):
            run = subprocess.run([chorus, *words[1:]], capture_output=True, text=True)
            ran += 1
            if run.returncode != 0:
                problems.append("%s: status %d: %s" % (line, run.returncode, run.stderr[-400:]))
for p in problems:
    print(p, file=sys.stderr)
if ran < 5:
    sys.exit("only %d README commands run: the walk-through is no longer found" % ran)
sys.exit(1 if problems else 0)
PY
cmp -s notes.txt inbox/notes.txt || fail "the walk-through did not bring notes.txt back into inbox"
