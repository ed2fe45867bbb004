#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Random command lines of zfa's coreutils-named commands beside coreutils, on random small trees.

Each case makes one random tree twice, runs one random command line in each copy (zfa in one,
the coreutils program in the other), as root and, when run as root, as an unprivileged user
(zfa --as against setpriv), in the C locale, and compares the exit status, standard output,
standard error (less zfa's "zfa: " prefix) and the tree left behind (names, types, modes, sizes,
link targets). A difference is reduced, word by word, to the shortest command line that still
shows it, and printed with its seed so that it can be run again.

  tests/zfa_differential.py --zfa build/bin/zfa --helper build/bin/zel-file-access \
      [--seed N] [--cases N] [--only ls,cp]

Run as root, it runs again inside a private mount namespace (unshare) where every file system
is read-only but one scratch folder, in which every tree is made: a generated "..", a link in a
tree or a slip in the checks of the words can then reach nothing else. Where that namespace
cannot be made, it fails rather than run.

Exit status 0 when no case differed, 1 when one did (or the namespace could not be made), 77
when coreutils or setpriv are missing.
"""
import argparse
import errno
import os
import random
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time

NOBODY = 65534
NAMES = ["a", "b", "c", "dir", "sub", "s p", "q'z", "x\303y", "it's", "n\nl", "-n"]
FIXED_TIME = 1700000000
# The access time of every entry: one for the whole run, a year ahead, so that reading a link's
# content (stat does, for its name line) leaves it as it is under relatime, the same in both
# copies; with FIXED_TIME a second stat of a link showed the time it was first read.
ACCESS_TIME = int(time.time()) // 86400 * 86400 + 365 * 86400
# What a file holds after its run of x's: tabs, blank lines, control bytes, bytes above 127, and
# no final new line.
CONTENTS = [b"", b"\n", b"a\tb\n\n", b"\n\n\n\tq\n", b"\x01\x7f\xc3\xa9\x80\xff\nend", b"\x1b[0m\r\n\n"]


def make_tree(rng, root):
    """A small tree: files, folders, links (to files, folders, nowhere, themselves)."""
    os.makedirs(root)
    made = []

    def place(parent, depth):
        for _ in range(rng.randint(1, 4)):
            name = rng.choice(NAMES[:-1])
            path = os.path.join(parent, name)
            if os.path.lexists(path):
                continue
            kind = rng.choice(["file", "file", "dir", "link"] if depth < 2 else ["file", "link"])
            if kind == "file":
                with open(path, "wb") as out:
                    out.write(b"x" * rng.choice([0, 1, 5, 100]) + rng.choice(CONTENTS))
                os.chmod(path, rng.choice([0o644, 0o600, 0o755, 0o444, 0o000, 0o4755, 0o640]))
            elif kind == "dir":
                os.mkdir(path)
                place(path, depth + 1)
                os.chmod(path, rng.choice([0o755, 0o755, 0o700, 0o1777, 0o555, 0o311]))
            else:
                target = rng.choice(made + ["nowhere", name, "../a", "dir/"]) if made else "nowhere"
                # "dir -> dir/" is a plain loop: coreutils' readlink -f and realpath spin on it
                # for ever (9.1).
                target = name if target == name + "/" else target
                if target in made:
                    target = os.path.relpath(os.path.join(root, target), parent)
                os.symlink(target, path)
            made.append(os.path.relpath(path, root))

    place(root, 0)
    return made


def add_hard_links(rng, root, made):
    """Second names of a few files, beside them or in another folder, for cp's --preserve=links."""
    files = [m for m in made if os.path.isfile(os.path.join(root, m)) and not os.path.islink(os.path.join(root, m))]
    folders = [""] + [m for m in made if os.path.isdir(os.path.join(root, m)) and not os.path.islink(os.path.join(root, m))]
    for n in range(rng.randint(0, 2) if files else 0):
        new = os.path.join(root, rng.choice(folders), "h%d" % n)
        if not os.path.lexists(new):
            os.link(os.path.join(root, rng.choice(files)), new)


def stamp(root):
    """Fixed times everywhere, deepest first, so that ls -l reads the same in both copies."""
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        for name in dirnames + filenames:
            os.utime(os.path.join(dirpath, name), (ACCESS_TIME, FIXED_TIME), follow_symlinks=False)
    os.utime(root, (ACCESS_TIME, FIXED_TIME))


def snapshot(root):
    lines = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            line = "%s %o" % (os.path.relpath(path, root), st.st_mode)
            if stat.S_ISREG(st.st_mode):
                line += " %d %d" % (st.st_size, st.st_nlink)
            if stat.S_ISLNK(st.st_mode):
                line += " -> " + os.readlink(path)
            lines.append(line)
    return "\n".join(sorted(lines))


def operand(rng, made):
    pick = rng.choice(made + ["missing", "missing/x", ".", "a/"] if made else ["missing"])
    if rng.random() < 0.1:
        pick += "/"
    return pick


# For each command: its options (a word, or a word and the kind of value it takes; a word that
# ends in "=" takes its value in the same word) and how many operands it wants. Long options come
# whole, abbreviated and ambiguous ("--no-", "--show-").
COMMANDS = {
    "ls": (["-l", "-a", "-A", "-d", "-1", "-F", "-r", "-S", "-t", "-h", "-n", "-Q", "-b", "-N",
            "-C", "-x", "-i", "-R", "--quoting-style=c", "--quoting-style=shell", "--quoting-style=escape",
            "-L", "-H", "--dereference", "--dereference-command-line", ("-w", "width")], (0, 3)),
    "cp": (["-T", "-f", "-n", "-v", "-r", "-R", "-d", "--preserve=links", ("-t", "dir")], (1, 3)),
    "mv": (["-T", "-f", "-n", "-v", ("-t", "dir")], (1, 3)),
    "rm": (["-f", "-r", "-R", "-d", "-v", "-i", "--force", "--recursive", "--dir"], (0, 3)),
    "mkdir": (["-p", "-v", ("-m", "mode"), ("--mode=", "mode"), ("--mo=", "mode"), "--parents", "--par",
               "--verb"], (1, 3)),
    "rmdir": (["-p", "-v", "--ignore-fail-on-non-empty"], (1, 3)),
    "chmod": (["-v", "-c", "-f", "-R", ("--reference", "ref"), ("--reference=", "ref"), ("--ref=", "ref"),
               "--rec", "--verb", "--chan", "--sil", "--qu", "--preserve-root", "--no-preserve-root"], (1, 3)),
    "ln": (["-s", "-f", "-T", "-n", "-v", "-r", ("-t", "dir"), "-sfn", "-sr", "-L", "-P", "--sym", "--no-d",
            "--no-t", "--no-", "--rel", "--verb", "--force", ("--target-d=", "dir")], (1, 3)),
    "cat": (["-n", "-A", "-b", "-s", "-E", "-T", "-v", "-e", "-t", "-u", "-nb", "-bn", "-sn", "-An",
             "--number", "--number-n", "--show-a", "--show-", "--squ"], (0, 3)),
    "readlink": (["-f", "-e", "-m", "-n", "-v", "-z", "-q", "-s", "--canon", "--canonicalize",
                  "--canonicalize-e", "--canonicalize-", "--no-n", "--verb", "--qu", "--sil", "--ze"], (0, 3)),
    "truncate": (["-c", "-o", ("-s", "size"), ("-r", "ref"), ("--size=", "size"), ("--si=", "size"),
                  ("--ref=", "ref"), "--no-c", "--io"], (0, 2)),
    "stat": ([("-c", "format"), ("--printf", "printf"), ("--printf=", "printf"), ("--form=", "format"),
              "-L", "-t", "--deref", "--terse"], (1, 3)),
    "realpath": (["-e", "-m", "-s", "-q", "-z", "-L", "-P", ("--relative-to", "ref"),
                  ("--relative-base", "ref")], (0, 3)),
    "mktemp": (["-d", "-u", "-q", "-t", ("--suffix", "suffix"), ("--suffix=", "suffix"), ("-p", "tmpdir"),
                ("--tmpdir=", "tmpdir"), "--tmpdir", "--dry", "--dir", "--qu"], (0, 1)),
    # touch of what exists sets its times, which zfa refuses on purpose: new names only.
    "touch": (["-c", "--no-create", "-h"], (1, 3)),
    "find": (["-L", "-H", "-P"], (0, 2)),
    "du": (["-s", "-h", "-a", "-c", "-x", "--apparent-size", "--total", ("-d", "depth"),
            ("--max-depth", "depth")], (0, 3)),
}

FIND_TESTS = [["-name", "a"], ["-name", "*"], ["-iname", "A*"], ["-name", "s p"], ["-path", "*/sub/*"],
              ["-type", "f"], ["-type", "d"], ["-type", "l"], ["-maxdepth", "1"], ["-mindepth", "1"],
              ["-maxdepth", "0"], ["-empty"], ["-size", "0"], ["-size", "+0c"], ["-size", "-2c"],
              ["-print"], ["-print0"], ["-printf", "%p %s %y %m\\n"], ["-printf", "%P|%f|%h\\n"],
              ["-printf", "%M %n %U %G %%\\n"], ["-newer", "a"], ["-bogus"], ["-type", "q"],
              ["-printf", "%t|%T@|%u|%g|%n\\n"], ["-printf", "%-6s|%5m|%y %i\\n"],
              ["-printf", "%p|%P|%f|%h\\n"], ["-prune"], ["!", "-type", "d"], ["-o", "-name", "b"]]

MODES = ["600", "755", "u+x", "go-w", "a=r", "a+t", "u=rwx,g=rx", "-w", "g=u", "o+X", "1777",
         "u+s", "=", "a-rst", "9", "+t", "u+q", "go=u-w", "ua=st,oa=wXt", "0755", "4755", "2711", "7777",
         "0000", "u=g,o=u", "+X", "u+s,g-x", "=rwx,u-w", "o=u+t", "", "a+", "g=o-x,u+t", "-rwx,o+r", "c d"]
SIZES = ["0", "3", "+2", "-1", "<4", ">4", "%3", "/2", "1K", "x", "5", "+0", "2k", "1KB", "1KiB", "-0",
         "%0", "/0", "1E", "0x10", "1b", ""]
# stat's directives, less those that differ between the two copies on purpose: the inode
# number, the change time (%i %z %Z) and the security context (%C).
STAT_DIRECTIVES = ["%a", "%A", "%b", "%B", "%d", "%D", "%f", "%F", "%g", "%G", "%h", "%m", "%n", "%N",
                   "%o", "%s", "%t", "%T", "%u", "%U", "%w", "%W", "%x", "%X", "%y", "%Y", "%%", "%Hd",
                   "%Ld", "%r", "%R", "%Hr", "%Lr", "%-6s|", "%06s", "%#a", "%5a", "%.3Y", "%-12n|",
                   "%10F", "%q", "%", "%.9X", "%+d", "% h", "%'s", "%.2n"]
ESCAPES = ["\\n", "\\t", "\\x41", "\\101", "\\\\", '\\"', "\\a", "\\q", "\\x", "\\0", "\\e", "\\"]
TEMPLATES = ["aXXX", "XXXXXX", "dir/tXXXXb", "aXX", "missing/XXXX", "XXXXX", "q'zXXXX", "x\303yXXX",
             "n\nlXXXXXX", "a b.XXXX", "@ROOT@/dir/aXXXX", "@ROOT@/tXXXXXX", "a/XXX", "sub/XXXXXXX", "tXXXXXX/",
             "@ROOT@/XXX", None]
TMPDIRS = ["dir", "sub", "missing", "a", "@ROOT@/dir", "@ROOT@", "s p"]
# Names not in the tree that a few commands may look at; character and block devices are only
# ever read (by stat and readlink), never a destination.
SPECIALS = ["fifo", "sock"]
DEVICES = [d for d in ("/dev/null", "/dev/loop0", "/dev/vda", "/dev/sda") if os.path.exists(d)]
WITH_SPECIALS = ("stat", "chmod", "ln", "readlink", "mkdir")


def stat_format(rng, escapes):
    parts = rng.sample(STAT_DIRECTIVES, rng.randint(1, 5))
    if escapes:
        parts += rng.sample(ESCAPES, rng.randint(1, 3))
        rng.shuffle(parts)
    return rng.choice(["", " ", "|", ":"]).join(parts)


def value(rng, kind, made):
    if kind == "width":
        return rng.choice(["20", "40", "80", "0"])
    if kind == "mode":
        return rng.choice(MODES)
    if kind == "size":
        return rng.choice(SIZES)
    if kind == "format":
        return stat_format(rng, False)
    if kind == "printf":
        return stat_format(rng, True)
    if kind == "depth":
        return rng.choice(["0", "1", "2", "x"])
    if kind == "suffix":
        return rng.choice([".t", "x", "", "/b", "XXX"])
    if kind == "tmpdir":
        return rng.choice(TMPDIRS + [""])
    return operand(rng, made)


def tmpdir_of(seed):
    """The TMPDIR both programs get in the case of `seed`."""
    return random.Random(seed ^ 0x7a7a).choice(TMPDIRS)


def command_line(rng, made, only):
    name = rng.choice(only)
    options, (least, most) = COMMANDS[name]
    if name in WITH_SPECIALS:
        made = made + SPECIALS + (DEVICES if name in ("stat", "readlink") else [])
    words = [name]
    for _ in range(rng.randint(0, 3) if options else 0):
        o = rng.choice(options)
        if isinstance(o, tuple) and o[0].endswith("="):
            words.append(o[0] + value(rng, o[1], made))
        elif isinstance(o, tuple):
            words += [o[0], value(rng, o[1], made)]
        else:
            words.append(o)
    if name == "chmod" and not any(w.startswith("--ref") for w in words):
        words.append(rng.choice(MODES))
    if name == "mktemp":
        template = rng.choice(TEMPLATES)
        if template is not None:
            words.append(template)
    elif name == "touch":
        words += [rng.choice(["new", "n e", "missing/x", "new/"] + [m + "/new" for m in made])
                  for _ in range(rng.randint(least, most))]
    elif name == "find":
        words += [operand(rng, made) for _ in range(rng.randint(least, most))]
        for _ in range(rng.randint(0, 3)):
            words += rng.choice(FIND_TESTS)
    else:
        words += [operand(rng, made) for _ in range(rng.randint(least, most))]
    if name == "rm" and "-i" in words:
        # The answers go to the prompts in the order the file system lists a folder's entries.
        words = [w for w in words if w not in ("-r", "-R", "--recursive")]
    return words


def into_itself(words, root):
    """cp -r of a folder into itself: what it copies before the refusal follows listing order."""
    if words[0] != "cp" or not {"-r", "-R"} & set(words):
        return False
    names = [w for i, w in enumerate(words[1:], 1) if not w.startswith("-") or words[i - 1] == "-t"]
    real = [os.path.realpath(os.path.join(root, n)) for n in names]
    return any(a == b or b.startswith(a + "/") or a.startswith(b + "/")
               for i, a in enumerate(real) for b in real[i + 1:])


# Output whose order follows the order in which the file system lists a folder's entries, in
# coreutils as in zfa: compared as sorted lines.
def listing_order(words):
    recursive = {"-r", "-R", "--recursive"} & set(words)
    return words[0] in ("find", "du") or (words[0] in ("cp", "rm", "chmod") and recursive)


def sorted_lines(data):
    return b"\n".join(sorted(data.replace(b"\0", b"\n").split(b"\n")))


ANSWERS = [b"y\nn\nyes\n\ny\n", b"n\nn\nn\n", b"y\ny\ny\ny\ny\ny\n", b"Y\nno\n", b"yes\n", b""]


def answers(words, seed):
    """rm's answers, the same for every command line of one seed (so that reducing keeps them)."""
    return random.Random(seed).choice(ANSWERS) if words[0] == "rm" else None


def run(argv, cwd, preexec=None, stdin=None, tmpdir="dir"):
    env = {"LC_ALL": "C", "TZ": "UTC", "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
           "TMPDIR": tmpdir, "COLUMNS": "80"}
    # A sanitizer build's settings reach zfa and its helper (leak detection is off under --as).
    env.update({k: v for k, v in os.environ.items() if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS")})
    try:
        p = subprocess.run(argv, cwd=cwd, env=env, capture_output=True, timeout=20,
                           preexec_fn=preexec, input=stdin if stdin is not None else b"")
    except subprocess.TimeoutExpired:
        return None, b"", b""
    return p.returncode, p.stdout, p.stderr


def as_coreutils(err, name):
    out = []
    for line in err.split(b"\n"):
        if line.startswith(b"zfa: " + name.encode() + b": "):
            line = line[5:]
        elif line.startswith(b"zfa: "):
            line = name.encode() + b": " + line[5:]
        line = line.replace(b"? zfa: ", b"? " + name.encode() + b": ")  # after rm -i's question
        line = line.replace(b"cannot statx ", b"cannot stat ")
        line = line.replace(b"Try 'zfa " + name.encode(), b"Try '" + name.encode())
        out.append(line)
    return b"\n".join(out)


def custom_format(words):
    return words[0] == "stat" and any(w in ("-c", "--printf") or w.startswith(("--printf=", "--form="))
                                      for w in words)


def comparable_output(words):
    # inode numbers differ between the copies
    return not (words[0] == "ls" and "-i" in words) \
        and not (words[0] == "find" and any("%i" in w for w in words))


def unknown_birth(words):
    """stat's words for coreutils with the birth time unknown, as zfa always has it: %w reads "-"
    and %W reads 0 in a format (coreutils knows the birth time here)."""
    if not custom_format(words):
        return words
    unknown = lambda fmt: re.sub(r"%[wW%]", lambda m: {"%w": "-", "%W": "0"}.get(m[0], m[0]), fmt)
    out = []
    for i, w in enumerate(words):
        if i > 0 and words[i - 1] in ("-c", "--printf"):
            w = unknown(w)
        elif w.startswith(("--printf=", "--form=")):
            head, _, fmt = w.partition("=")
            w = head + "=" + unknown(fmt)
        out.append(w)
    return out


def what_differs_on_purpose(words, out):
    """stat's default and terse output less the inode number, the change time and the birth time,
    which differ between the copies or are unknown to zfa on purpose."""
    if words[0] != "stat" or custom_format(words):
        return out
    if not {"-t", "--terse"} & set(words):
        out = re.sub(rb"Inode: \d+", b"Inode: -", out)
        return b"\n".join(l for l in out.split(b"\n") if not l.startswith((b"Change: ", b" Birth: ")))
    lines = []
    for line in out.split(b"\n"):
        fields = line.split(b" ")
        if len(fields) >= 16:  # inode, change time and birth time, counted from the end
            fields[-9] = fields[-3] = fields[-2] = b"-"
        lines.append(b" ".join(fields))
    return b"\n".join(lines)


def random_part(words):
    """A pattern of the name mktemp makes (its last run of X's random), and that run as X's."""
    if words[0] != "mktemp":
        return None
    operands = [w for i, w in enumerate(words[1:], 1)
                if not w.startswith("-") and words[i - 1] not in ("-p", "--suffix")]
    template = operands[-1] if operands else "tmp.XXXXXXXXXX"
    suffix = ""
    for i, w in enumerate(words):
        if w == "--suffix" and i + 1 < len(words):
            suffix = words[i + 1]
        elif w.startswith("--suffix="):
            suffix = w[len("--suffix="):]
    last = (template + suffix).rsplit("/", 1)[-1]
    m = re.search(r"(X{3,})(?!.*X{3})", last)
    if not m:
        return None
    head, tail = last[:m.start()], last[m.end():]
    pattern = re.compile(b"(?:(?<=/)|^)" + re.escape(os.fsencode(head)) + b"[A-Za-z0-9]{%d}" % len(m[1])
                         + re.escape(os.fsencode(tail)) + b"(?=$|[ /\n])", re.M)
    return pattern, os.fsencode(head + m[1] + tail)


def masked(part, data):
    return data if part is None else part[0].sub(part[1], data)


def confined(words, root):
    """Refuses a command line that names anything outside `root` but the devices that stat and
    readlink only look at: the commands run as root, and a template or folder such as "/XXX"
    would make or change files in the machine's own folders."""
    for i, w in enumerate(words[1:], 1):
        if i > 1 and words[i - 1] in ("-s", "--suffix"):
            continue  # a size such as "/2", a suffix such as "/b"
        head, eq, tail = w.partition("=")
        name = tail if w.startswith("--") and eq and not head.startswith(("--size", "--si", "--suffix")) else w
        if not name.startswith("/") or name == root or (name.startswith(root + "/") and "/.." not in name):
            continue
        if words[0] in ("stat", "readlink") and name.rstrip("/") in DEVICES:
            continue
        raise SystemExit("refused: %r names %r outside the scratch tree" % (words, name))


def add_specials(root):
    """A FIFO and a socket beside the tree's entries, for the commands that only look at them or
    change their modes."""
    os.mkfifo(os.path.join(root, "fifo"))
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(os.path.join(root, "sock"))


def one(args, seed, words, unprivileged):
    """Runs `words` on the tree of `seed` in both programs; returns the differences, or []."""
    base = tempfile.mkdtemp(prefix="zfa-diff-")
    os.chmod(base, 0o755)
    try:
        trees = {}
        for side in ("z", "c"):
            root = os.path.join(base, side)
            trees[side] = root
            made = make_tree(random.Random(seed), root)
            if words[0] == "cp":
                add_hard_links(random.Random(seed ^ 0x11), root, made)
            if words[0] in WITH_SPECIALS:
                add_specials(root)
            stamp(root)
            if unprivileged:
                # Owned by the unprivileged user at the top, root's within, as a shared tree is.
                os.chown(root, NOBODY, NOBODY)
        zfa = [args.zfa, "--helper", args.helper]
        if unprivileged:
            zfa += ["--as", "%d:%d" % (NOBODY, NOBODY)]
        # Absolute names (mktemp's templates, TMPDIR) name each side's own copy.
        mine = lambda w, side: [x.replace("@ROOT@", trees[side]) for x in w]
        theirs = mine(unknown_birth(words), "c")
        confined(mine(words, "z"), trees["z"])
        confined(theirs, trees["c"])
        if unprivileged:
            theirs = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + theirs
        umask = lambda: os.umask(0o022)
        tmpdir = tmpdir_of(seed)
        assert not tmpdir.startswith("/"), tmpdir  # relative, or @ROOT@ for the copy's own top
        z = run(zfa + mine(words, "z"), trees["z"], umask, answers(words, seed), tmpdir.replace("@ROOT@", trees["z"]))
        c = run(theirs, trees["c"], umask, answers(words, seed), tmpdir.replace("@ROOT@", trees["c"]))
        if c[0] is None:
            print("seed %d: %r: coreutils did not finish in 20 s; left out" % (seed, words), file=sys.stderr)
            return []
        if z[0] is None:
            return ["unfinished: zfa did not finish in 20 s"]
        # Absolute names (readlink -f, realpath) read the same in both copies.
        here, there = trees["z"].encode(), trees["c"].encode()
        z = (z[0], z[1].replace(here, there), z[2].replace(here, there))
        if listing_order(words):
            z, c = (z[0], sorted_lines(z[1]), sorted_lines(z[2])), (c[0], sorted_lines(c[1]), sorted_lines(c[2]))
        part = random_part(words)
        z = (z[0], masked(part, what_differs_on_purpose(words, z[1])), masked(part, z[2]))
        c = (c[0], masked(part, what_differs_on_purpose(words, c[1])), masked(part, c[2]))
        found = []
        if z[0] != c[0]:
            found.append("status %d, coreutils %d" % (z[0], c[0]))
        zo = as_coreutils(z[1], words[0]) if b"zfa: " in z[1] else z[1]  # rmdir -v
        if comparable_output(words) and zo != c[1]:
            found.append("output\n  zfa: %r\n  cu:  %r" % (zo, c[1]))
        ze, ce = as_coreutils(z[2], words[0]), as_coreutils(c[2], words[0])
        if ze != ce:
            found.append("messages\n  zfa: %r\n  cu:  %r" % (ze, ce))
        # Sorted again once the random part is masked: the two names made sort apart.
        zs, cs = ("\n".join(sorted(masked(part, os.fsencode(snapshot(t))).decode("utf-8", "surrogateescape")
                                    .split("\n"))) for t in (trees["z"], trees["c"]))
        if zs != cs:
            zl, cl = set(zs.split("\n")), set(cs.split("\n"))
            found.append("tree\n  zfa only: %r\n  cu only:  %r" % (sorted(zl - cl), sorted(cl - zl)))
        return found
    finally:
        subprocess.run(["chmod", "-R", "u+rwx", base], capture_output=True)
        shutil.rmtree(base, ignore_errors=True)


def reduce(args, seed, words, unprivileged):
    """Drops words while the case still differs in the same way (the same kinds of difference)."""
    kinds = [f.split()[0] for f in one(args, seed, words, unprivileged)]
    changed = True
    while changed:
        changed = False
        for i in range(1, len(words)):
            shorter = words[:i] + words[i + 1:]
            if [f.split()[0] for f in one(args, seed, shorter, unprivileged)] == kinds:
                words, changed = shorter, True
                break
    return words


CONFINED = "ZFA_DIFFERENTIAL_SCRATCH"


def rerun_confined():
    """This run again in a private mount namespace, with a scratch folder of its own."""
    if shutil.which("unshare") is None:
        print("unshare is not here: no private mount namespace, so nothing is run as root", file=sys.stderr)
        return 1
    scratch = tempfile.mkdtemp(prefix="zfa-diff-")
    os.chmod(scratch, 0o755)  # the unprivileged half works below it
    try:
        env = dict(os.environ, **{CONFINED: scratch})
        p = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable] + sys.argv, env=env)
        return p.returncode
    finally:
        subprocess.run(["chmod", "-R", "u+rwx", scratch], capture_output=True)
        shutil.rmtree(scratch, ignore_errors=True)


def mount_points():
    """The mount points of this namespace, with their per-mount options."""
    unescape = lambda f: re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), f)
    with open("/proc/self/mountinfo") as info:
        return [(unescape(f[4]), f[5].split(",")) for f in (line.split() for line in info)]


def read_only_but(scratch):
    """Makes every mount of this (private) namespace read-only but `scratch`; says what failed."""
    if subprocess.run(["mount", "--bind", scratch, scratch]).returncode != 0:
        return "cannot make %s a mount of its own" % scratch
    for point, options in mount_points():
        if point == scratch or "ro" in options:
            continue
        if subprocess.run(["mount", "-o", "remount,bind,ro", point]).returncode != 0:
            return "cannot make %s read-only" % point
    probe = os.path.join(os.path.dirname(scratch), "zfa-diff-probe-%d" % os.getpid())
    try:
        os.mkdir(probe)
        os.rmdir(probe)
        return "%s could be made: the namespace is not read-only" % probe
    except OSError as e:
        if e.errno != errno.EROFS:
            return "%s: %s, not a read-only file system" % (probe, e.strerror)
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--zfa", required=True)
    ap.add_argument("--helper", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--cases", type=int, default=200)
    ap.add_argument("--only", default=",".join(COMMANDS))
    ap.add_argument("--no-reduce", action="store_true")
    args = ap.parse_args()
    args.zfa, args.helper = os.path.abspath(args.zfa), os.path.abspath(args.helper)
    if shutil.which("ls") is None or subprocess.run(["ls", "--version"], capture_output=True).stdout.find(b"GNU") < 0:
        print("GNU coreutils are not here", file=sys.stderr)
        return 77
    root = os.geteuid() == 0
    if root and shutil.which("setpriv") is None:
        print("setpriv is not here", file=sys.stderr)
        return 77
    if root and CONFINED not in os.environ:
        return rerun_confined()
    if root:
        why = read_only_but(os.environ[CONFINED])
        if why:
            print("no read-only namespace to run in (%s): nothing is run as root" % why, file=sys.stderr)
            return 1
        tempfile.tempdir = os.environ[CONFINED]
    only = args.only.split(",")
    differed = 0
    for n in range(args.cases):
        seed = args.seed * 100003 + n
        rng = random.Random(seed)
        scratch = tempfile.mkdtemp()
        made = make_tree(rng, scratch + "/t")  # the names the tree will have
        words = command_line(random.Random(seed ^ 0x5a5a), made, only)
        skip = into_itself(words, scratch + "/t")
        subprocess.run(["chmod", "-R", "u+rwx", scratch], capture_output=True)
        shutil.rmtree(scratch, ignore_errors=True)
        if skip:
            continue
        for unprivileged in ([False, True] if root else [False]):
            found = one(args, seed, words, unprivileged)
            if not found:
                continue
            differed += 1
            small = words if args.no_reduce else reduce(args, seed, words, unprivileged)
            who = " (unprivileged)" if unprivileged else ""
            if words[0] == "mktemp":
                who += " (TMPDIR=%r)" % tmpdir_of(seed)
            print("seed %d%s: %r\n  reduced: %r" % (seed, who, words, small))
            for f in one(args, seed, small, unprivileged):
                print("  " + f)
    print("%d of %d cases differed" % (differed, args.cases), file=sys.stderr)
    return 1 if differed else 0


if __name__ == "__main__":
    sys.exit(main())
