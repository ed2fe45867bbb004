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

Exit status 0 when no case differed, 1 when one did, 77 when coreutils or setpriv are missing.
"""
import argparse
import os
import random
import shutil
import stat
import subprocess
import sys
import tempfile

NOBODY = 65534
NAMES = ["a", "b", "c", "dir", "sub", "s p", "q'z", "x\303y", "-n"]
FIXED_TIME = 1700000000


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
                    out.write(b"x" * rng.choice([0, 1, 5, 100]) + rng.choice([b"", b"\n", b"a\tb\n\n"]))
                os.chmod(path, rng.choice([0o644, 0o600, 0o755, 0o444, 0o000, 0o4755, 0o640]))
            elif kind == "dir":
                os.mkdir(path)
                place(path, depth + 1)
                os.chmod(path, rng.choice([0o755, 0o755, 0o700, 0o1777, 0o555, 0o311]))
            else:
                target = rng.choice(made + ["nowhere", name, "../a", "dir/"]) if made else "nowhere"
                if target in made:
                    target = os.path.relpath(os.path.join(root, target), parent)
                os.symlink(target, path)
            made.append(os.path.relpath(path, root))

    place(root, 0)
    return made


def stamp(root):
    """Fixed times everywhere, deepest first, so that ls -l reads the same in both copies."""
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        for name in dirnames + filenames:
            os.utime(os.path.join(dirpath, name), (FIXED_TIME, FIXED_TIME), follow_symlinks=False)
    os.utime(root, (FIXED_TIME, FIXED_TIME))


def snapshot(root):
    lines = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            line = "%s %o" % (os.path.relpath(path, root), st.st_mode)
            if stat.S_ISREG(st.st_mode):
                line += " %d" % st.st_size
            if stat.S_ISLNK(st.st_mode):
                line += " -> " + os.readlink(path)
            lines.append(line)
    return "\n".join(sorted(lines))


def operand(rng, made):
    pick = rng.choice(made + ["missing", "missing/x", ".", "a/"] if made else ["missing"])
    if rng.random() < 0.1:
        pick += "/"
    return pick


# For each command: its options (a word, or a word and the kind of value it takes) and how many
# operands it wants.
COMMANDS = {
    "ls": (["-l", "-a", "-A", "-d", "-1", "-F", "-r", "-S", "-t", "-h", "-n", "-Q", "-b", "-N",
            "-C", "-x", "-i", "-R", "--quoting-style=c", "--quoting-style=shell", "--quoting-style=escape",
            ("-w", "width")], (0, 3)),
    "cp": (["-T", "-f", "-n", "-v", "-r", "-R", ("-t", "dir")], (1, 3)),
    "mv": (["-T", "-f", "-n", "-v", ("-t", "dir")], (1, 3)),
    "rm": (["-f", "-r", "-R", "-d", "-v", "-i", "--force", "--recursive", "--dir"], (0, 3)),
    "mkdir": (["-p", ("-m", "mode"), "--parents"], (1, 3)),
    "rmdir": (["-p", "-v", "--ignore-fail-on-non-empty"], (1, 3)),
    "chmod": (["-v", "-c", "-f", "-R", ("--reference", "ref")], (1, 3)),
    "ln": (["-s", "-f", "-T", "-n", "-v", "-r", ("-t", "dir")], (1, 3)),
    "cat": (["-n", "-A", "-b", "-s", "-E", "-T", "-v", "-e", "-t"], (0, 3)),
    "readlink": (["-f", "-e", "-m", "-n", "-v", "-z", "-q", "-s"], (0, 3)),
    "truncate": (["-c", "-o", ("-s", "size"), ("-r", "ref")], (0, 2)),
    "stat": ([("-c", "format"), "-L", "-t"], (1, 3)),
    "realpath": (["-e", "-m", "-s", "-q", "-z", "-L", "-P", ("--relative-to", "ref")], (0, 3)),
    "mktemp": (["-d", "-u", "-q", ("--suffix", "suffix")], (0, 1)),
    # touch of what exists sets its times, which zfa refuses on purpose: new names only.
    "touch": (["-c", "--no-create"], (1, 3)),
    "find": ([], (0, 2)),
    "du": (["-s", "-h", "-a", "-c", "-x", "--apparent-size", ("-d", "depth")], (0, 3)),
}

FIND_TESTS = [["-name", "a"], ["-name", "*"], ["-iname", "A*"], ["-name", "s p"], ["-path", "*/sub/*"],
              ["-type", "f"], ["-type", "d"], ["-type", "l"], ["-maxdepth", "1"], ["-mindepth", "1"],
              ["-maxdepth", "0"], ["-empty"], ["-size", "0"], ["-size", "+0c"], ["-size", "-2c"],
              ["-print"], ["-print0"], ["-printf", "%p %s %y %m\\n"], ["-printf", "%P|%f|%h\\n"],
              ["-printf", "%M %n %U %G %%\\n"], ["-newer", "a"], ["-bogus"], ["-type", "q"]]

MODES = ["600", "755", "u+x", "go-w", "a=r", "a+t", "u=rwx,g=rx", "-w", "g=u", "o+X", "1777",
         "u+s", "=", "a-rst", "9", "+t", "u+q"]
SIZES = ["0", "3", "+2", "-1", "<4", ">4", "%3", "/2", "1K", "x"]
FORMATS = ["%n %s %F", "%a %A %n", "%N", "%h %f", "%s%n", "%U %G"]


def value(rng, kind, made):
    if kind == "width":
        return rng.choice(["20", "40", "80", "0"])
    if kind == "mode":
        return rng.choice(MODES)
    if kind == "size":
        return rng.choice(SIZES)
    if kind == "format":
        return rng.choice(FORMATS)
    if kind == "depth":
        return rng.choice(["0", "1", "2", "x"])
    if kind == "suffix":
        return rng.choice([".t", "x", ""])
    return operand(rng, made)


def command_line(rng, made, only):
    name = rng.choice(only)
    options, (least, most) = COMMANDS[name]
    words = [name]
    for _ in range(rng.randint(0, 3) if options else 0):
        o = rng.choice(options)
        if isinstance(o, tuple):
            words += [o[0], value(rng, o[1], made)]
        else:
            words.append(o)
    if name == "chmod" and "--reference" not in words:
        words.append(rng.choice(MODES))
    if name == "mktemp":
        words.append(rng.choice(["aXXX", "XXXXXX", "dir/tXXXXb", "aXX", "missing/XXXX"]))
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


def answers(words):
    return b"y\nn\nyes\n\ny\n" if words[0] == "rm" else None


def run(argv, cwd, preexec=None, stdin=None):
    env = {"LC_ALL": "C", "TZ": "UTC", "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
           "TMPDIR": "dir", "COLUMNS": "80"}
    # A sanitizer build's settings reach zfa and its helper (leak detection is off under --as).
    env.update({k: v for k, v in os.environ.items() if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS")})
    p = subprocess.run(argv, cwd=cwd, env=env, capture_output=True, timeout=20,
                       preexec_fn=preexec, input=stdin if stdin is not None else b"")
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


# What zfa cannot do or does differently on purpose: the status record has no birth time,
# mktemp's names are random, and owners and times are never kept.
def comparable_output(words):
    return words[0] != "mktemp" and not (words[0] == "stat" and "-c" not in words) \
        and not (words[0] == "ls" and "-i" in words)  # inode numbers differ between the copies


def one(args, seed, words, unprivileged):
    """Runs `words` on the tree of `seed` in both programs; returns the differences, or []."""
    base = tempfile.mkdtemp(prefix="zfa-diff-")
    os.chmod(base, 0o755)
    try:
        trees = {}
        for side in ("z", "c"):
            root = os.path.join(base, side)
            trees[side] = root
            make_tree(random.Random(seed), root)
            stamp(root)
            if unprivileged:
                # Owned by the unprivileged user at the top, root's within, as a shared tree is.
                os.chown(root, NOBODY, NOBODY)
        zfa = [args.zfa, "--helper", args.helper]
        if unprivileged:
            zfa += ["--as", "%d:%d" % (NOBODY, NOBODY)]
        theirs = words
        if unprivileged:
            theirs = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + words
        umask = lambda: os.umask(0o022)
        z = run(zfa + words, trees["z"], umask, answers(words))
        c = run(theirs, trees["c"], umask, answers(words))
        # Absolute names (readlink -f, realpath) read the same in both copies.
        here, there = trees["z"].encode(), trees["c"].encode()
        z = (z[0], z[1].replace(here, there), z[2].replace(here, there))
        if listing_order(words):
            z, c = (z[0], sorted_lines(z[1]), sorted_lines(z[2])), (c[0], sorted_lines(c[1]), sorted_lines(c[2]))
        found = []
        if z[0] != c[0]:
            found.append("status %d, coreutils %d" % (z[0], c[0]))
        zo = as_coreutils(z[1], words[0]) if b"zfa: " in z[1] else z[1]  # rmdir -v
        if comparable_output(words) and zo != c[1]:
            found.append("output\n  zfa: %r\n  cu:  %r" % (zo, c[1]))
        ze, ce = as_coreutils(z[2], words[0]), as_coreutils(c[2], words[0])
        if ze != ce:
            found.append("messages\n  zfa: %r\n  cu:  %r" % (ze, ce))
        if words[0] != "mktemp":
            zs, cs = snapshot(trees["z"]), snapshot(trees["c"])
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
            print("seed %d%s: %r\n  reduced: %r" % (seed, who, words, small))
            for f in one(args, seed, small, unprivileged):
                print("  " + f)
    print("%d of %d cases differed" % (differed, args.cases), file=sys.stderr)
    return 1 if differed else 0


if __name__ == "__main__":
    sys.exit(main())
