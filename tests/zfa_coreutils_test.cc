// SPDX-License-Identifier: MIT
// Each coreutils-named subcommand against its coreutils counterpart: the same words on two copies
// of one fixture, compared by exit status, output, message and the tree left behind.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace zfa::test {
namespace {

namespace fs = std::filesystem;

void make_fixture(const fs::path& root) {
  fs::create_directories(root / "d");
  fs::create_directories(root / "e");
  fs::create_directories(root / "t/u/v");
  write_file((root / "f").string(), "hello\n");
  write_file((root / "g").string(), "other\n");
  write_file((root / "d/inner").string(), "in d\n");
  write_file((root / "t/u/v/w").string(), "deep\n");
  fs::permissions(root / "f", fs::perms(0640));
  fs::create_symlink("f", root / "lnk");
  fs::create_hard_link(root / "f", root / "hl");
  fs::create_symlink("nowhere", root / "dead");
  fs::create_symlink("d", root / "ld");
  fs::create_symlink("loop", root / "loop");
  // A tree for cp -r: modes, a link, an empty directory.
  fs::create_directories(root / "m/z");
  fs::create_directories(root / "m/s");
  write_file((root / "m/p").string(), "in m\n");
  write_file((root / "m/s/q").string(), "in s\n");
  fs::create_symlink("p", root / "m/lp");
  fs::permissions(root / "m/p", fs::perms(0604));
  fs::permissions(root / "m/z", fs::perms(0700));
  fs::permissions(root / "m/s", fs::perms(0555));
  fs::permissions(root / "m", fs::perms(0751));
  write_file((root / "x").string(), "a\tb\n\n\n\x01\x7f\xc3\xa9\x80\xff\nend");
  // A tree that cp -r merges into: for m (a folder that exists, a file and a name that m's link
  // replaces), for d (a folder where d has a file) and for t (a file where t has a folder).
  fs::create_directories(root / "k/z");
  fs::create_directories(root / "k/s");
  fs::create_directories(root / "k/d/inner");
  fs::create_directories(root / "k/t");
  write_file((root / "k/z/old").string(), "old\n");
  write_file((root / "k/p").string(), "old p\n");
  write_file((root / "k/lp").string(), "old lp\n");
  write_file((root / "k/t/u").string(), "a file\n");
  fs::permissions(root / "k/z", fs::perms(0775));
  fs::permissions(root / "k/s", fs::perms(01777));
  fs::create_hard_link(root / "k/p", root / "k/hp");
  // A tree with files of several names, in one folder and across two.
  fs::create_directories(root / "hk/a");
  fs::create_directories(root / "hk/b");
  write_file((root / "hk/a/f").string(), "linked\n");
  fs::create_hard_link(root / "hk/a/f", root / "hk/a/h");
  fs::create_hard_link(root / "hk/a/f", root / "hk/b/g");
  write_file((root / "cr").string(), "a\r\nb\r\r\n\rc\r");
}

// Every entry below root: its path, type, permission bits, and its bytes or its link's content.
// A folder or file that a case left closed to its owner is opened for the look and closed again,
// for a tester who is not root.
std::string snapshot(const fs::path& root) {
  std::vector<std::string> lines;
  std::vector<std::pair<fs::path, mode_t>> opened;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    struct stat st {};
    ::lstat(p.c_str(), &st);
    const mode_t needed = S_ISDIR(st.st_mode)   ? S_IRUSR | S_IXUSR
                          : S_ISREG(st.st_mode) ? S_IRUSR
                                                : 0;
    if ((st.st_mode & needed) != needed && ::chmod(p.c_str(), st.st_mode | needed) == 0)
      opened.emplace_back(p, st.st_mode & 07777);
    std::ostringstream line;
    line << p.lexically_relative(root).string() << " " << std::oct << (st.st_mode & 0177777);
    if (S_ISREG(st.st_mode)) line << " " << st.st_nlink << " [" << read_file(p.string()) << "]";
    if (S_ISLNK(st.st_mode)) line << " -> " << fs::read_symlink(p).string();
    lines.push_back(line.str());
  }
  // The deepest first: a folder closed again closes the way to what lies below it.
  for (auto o = opened.rbegin(); o != opened.rend(); ++o)
    ::chmod(o->first.c_str(), o->second);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines)
    out += l + "\n";
  return out;
}

// The coreutils program, with the same words, in `dir`, with `input` (a few answers, less than
// a pipe holds) on standard input.
ZfaRun run_coreutils(const std::vector<std::string>& words, const std::string& dir,
                     const std::function<void()>& also, const std::string& input = "") {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(in[1]);
    close(out[0]);
    close(err[0]);
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("LC_ALL", "C", 1);
    if (also) also();
    std::vector<char*> argv;
    for (const auto& w : words)
      argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return {};
  close(in[1]);
  ZfaRun r;
  char buf[4096];
  for (ssize_t k; (k = read(out[0], buf, sizeof buf)) > 0;)
    r.out.append(buf, static_cast<size_t>(k));
  for (ssize_t k; (k = read(err[0], buf, sizeof buf)) > 0;)
    r.err.append(buf, static_cast<size_t>(k));
  close(out[0]);
  close(err[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

// The same words as the unprivileged user 65534: zfa with --as in `ours`, the coreutils program
// under that user and group in `theirs`, both in the C locale with the mask 022.
struct BothUnprivileged {
  ZfaRun z, u;
};
BothUnprivileged run_both_unprivileged(const std::vector<std::string>& words, const fs::path& ours,
                                       const fs::path& theirs) {
  std::vector<std::string> as = {"--as", "65534:65534"};
  as.insert(as.end(), words.begin(), words.end());
  BothUnprivileged r;
  r.z = run_zfa(as, "", [&] {
    setenv("LC_ALL", "C", 1);
    umask(022);
    if (chdir(ours.c_str()) != 0) _exit(126);
  });
  r.u = run_coreutils(words, theirs.string(), [] {
    umask(022);
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      _exit(125);
    }
  });
  return r;
}

// zfa's messages in the counterpart's words: "zfa: rm: ..." and "zfa: ..." read "rm: ...".
std::string as_coreutils(std::string err, const std::string& name) {
  // A question ends in "? " with no new line: each goes on a line of its own.
  for (const std::string& next : {std::string("zfa: "), name + ": "}) {
    for (size_t at = 0; (at = err.find("? " + next, at)) != std::string::npos; at += 2)
      err[at + 1] = '\n';
  }
  std::string out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("zfa: " + name + ": ", 0) == 0) {
      line = line.substr(5);
    } else if (line.rfind("zfa: ", 0) == 0) {
      line = name + ": " + line.substr(5);
    }
    // coreutils 9 names its system call: "cannot statx".
    if (auto at = line.find("cannot statx "); at != std::string::npos) line.erase(at + 11, 1);
    const std::string try_zfa = "Try 'zfa " + name + " --help'";
    if (line.rfind(try_zfa, 0) == 0)
      line = "Try '" + name + " --help'" + line.substr(try_zfa.size());
    out += line + "\n";
  }
  return out;
}

struct Case {
  std::vector<std::string> words;
  bool output = true;  // compare standard output (stat's times and mktemp's names differ)
  bool tree = true;    // compare the trees left behind
  const char* locale = "C";
  const char* input = "";  // the answers on standard input
};

const Case kCases[] = {
    // rm and rmdir
    {{"rm", "f", "g"}},
    {{"rm", "missing"}},
    {{"rm", "d"}},
    {{"rm", "-r", "d", "t"}},
    {{"rm", "-rf", "missing", "e"}},
    {{"rm", "-f"}},
    {{"rm"}},
    {{"rm", "-Q", "f"}},
    {{"rm", "-r", "."}},
    {{"rm", "-r", "d/.."}},
    {{"rm", "-r", "//"}},
    {{"rm", "-v", "f", "lnk", "d"}},
    {{"rm", "-dv", "e"}},
    // rm -i, -I: the answers on standard input
    {{"rm", "-ri", "t"}, true, true, "C", "y\ny\nn\ny\n"},
    {{"rm", "-ri", "t"}, true, true, "C", "y\nY\nyes\ny\nn\ny\ny\n"},
    {{"rm", "-riv", "t", "e", "d"}, true, true, "C", "y\ny\ny\ny\ny\ny\ny\ny\ny\ny\ny\n"},
    {{"rm", "-i", "f", "g", "lnk", "dead", "d", "e"}, true, true, "C", "y\nn\nY\nyes\n"},
    {{"rm", "-id", "e", "d"}, true, true, "C", "y\n"},
    {{"rm", "-ri", "d"}},
    {{"rm", "-ri", "e"}, true, true, "C", "y"},
    {{"rm", "-fi", "missing", "f"}},
    {{"rm", "-if", "missing", "f"}},
    {{"rm", "-I", "f", "g", "lnk", "hl"}, true, true, "C", "n\n"},
    {{"rm", "-I", "f", "g", "lnk"}},
    {{"rm", "-rI", "t"}, true, true, "C", "y\n"},
    {{"rm", "-rv", "d", "t", "g"}},
    {{"rm", "-rfv", "missing", "t", "dead"}},
    {{"rm", "-d", "e", "d"}},
    {{"rm", "lnk", "dead"}},
    {{"rm", "-f", "f/", "missing/x", "g/x", "d/inner/"}},
    {{"rm", "f//", "missing//", "d//", "dead//", "//"}},
    {{"rm", "-d", ".", "d", "e", "..", "t/u/v/.."}},
    {{"rm", "-d", "e/."}},
    {{"rm", "-i", "dead/", "lnk/"}},
    {{"chmod", "-v", "600", "f//", "missing//", "d//", "e///"}},
    {{"rmdir", "e", "d", "missing"}},
    {{"rmdir", "-p", "t/u/v"}},
    {{"rmdir", "-pv", "--ignore-fail-on-non-empty", "t/u/v", "e", "d"}},
    {{"rmdir", "-v", "e", "d"}},
    {{"rmdir", "--ignore-fail-on-non-empty", "d", "f"}},
    {{"rmdir", "-p", "e//", "./e", "d/inner/"}},
    {{"rmdir", "ld/", "dead/", "lnk/", "f/", "ld"}},
    // mkdir
    {{"mkdir", "n", "d", "missing/x"}},
    {{"mkdir", "-p", "d", "x/y/z", "t/u"}},
    {{"mkdir", "-p", "-m", "500", "p1/p2/p3"}},
    {{"mkdir", "-m", "700", "m1", "-m", "u=rwx,g=rx", "m2"}},
    {{"mkdir", "-p", "f/x"}},
    {{"mkdir", "-m", "9", "m"}},
    {{"mkdir", "--mode"}},
    {{"mkdir", "--mode=a+t", "m1", "-m", "a-rst", "m2"}},
    {{"mkdir", "--mode=", "m"}},
    {{"mkdir", "-m", "go=u,o+t", "m1", "-m", "g+s,-s", "m2", "-m", "+s", "m3"}},
    {{"mkdir", "-m", "o=t", "m1", "-m", "a+t,o+w", "m2", "-m", "=X", "m3"}},
    {{"mkdir", "-p", "f", "dead", "d/inner", "f/", "dead/x", "lnk/x", "x/"}},
    {{"mkdir", "-m", "d/"}},
    {{"mkdir", "-v", "n", "d", "q'z", "a b"}},
    {{"mkdir", "-pv", "p/q'/r", "./s//t/", "d", "f/x", "t/u/n"}},
    {{"mkdir", "--verb", "-m", "4755", "m", "--par", "x/y"}},
    // ln and readlink
    {{"ln", "-s", "f", "s"}},
    {{"ln", "f", "h"}},
    {{"ln", "-s", "f", "lnk"}},
    {{"ln", "missing", "h"}},
    {{"ln", "-s", "f", "g", "d"}},
    {{"ln", "f", "g", "h"}},
    {{"ln", "-sf", "g", "lnk"}},
    {{"ln", "-f", "f", "f"}},
    {{"ln", "-sf", "f", "f"}},
    {{"ln", "-f", "d/inner", "d"}},
    {{"ln", "-f", "missing", "g"}},
    {{"ln", "-sf", "f", "lnk"}},
    {{"ln", "-f", "lnk", "lnk"}},
    {{"ln", "d", "h"}},
    {{"ln"}},
    {{"ln", "-T", "f"}},
    {{"ln", "-r", "-t", "d"}},
    {{"ln", "-r", "-t", "missing", "f"}},
    {{"ln", "-t", "d", "-t", "e", "f"}},
    {{"ln", "-T", "-t", "missing", "f"}},
    {{"ln", "-t", "d", "-t", "missing", "f"}},
    {{"cp", "-t", "d", "-t", "e", "f"}},
    {{"mv", "-T", "-t", "missing", "-t", "d", "f"}},
    {{"cp", "-v", "f", "dead"}},
    {{"cp", "f", "g/", "-T"}},
    {{"cp", "f", "g/x"}},
    {{"ln", "f/", "h"}},
    {{"ln", "-sfT", "f", "d"}},
    {{"ln", "-sf", "e"}},
    {{"ln", "f", "missing/h", "-T"}},
    {{"ln", "-v", "f", "h"}},
    {{"ln", "-sv", "f", "s"}},
    {{"ln", "-v", "f"}},
    {{"ln", "-s", "d", "sd"}},
    {{"ln", "-s", "", "new"}},
    {{"ln", "-sfn", "f", "lnk"}},
    {{"ln", "-sfnv", "g", "lnk"}},
    {{"ln", "-srv", "f", "d/r"}},
    {{"ln", "-srv", "lnk", "t/u/r"}},
    {{"ln", "-sr", "missing/x", "d/m"}},
    {{"ln", "-sr", "d/inner", "."}},
    {{"ln", "-r", "f", "x"}},
    {{"ln", "-t", "d", "-v", "f", "lnk"}},
    {{"ln", "-t", "missing", "f"}},
    {{"ln", "-t", "f", "g"}},
    {{"ln", "-t", "missing"}},
    {{"ln", "-t", "d"}},
    {{"ln", "-T", "-t", "d", "f"}},
    {{"ln", "f", "hl"}},
    {{"ln", "d/inner", "missing/x"}},
    {{"ln", "-L", "lnk", "h"}},
    {{"ln", "-L", "dead", "ld", "lnk/", "f", "d"}},
    {{"ln", "-LP", "lnk", "h"}},
    {{"ln", "-PLv", "lnk", "d"}},
    {{"ln", "-sL", "lnk", "s"}},
    {{"ln", "-Lf", "lnk", "f", "--log"}},
    {{"ln", "-Lfv", "lnk", "g"}},
    {{"ln", "--phys", "lnk", "h"}},
    {{"ln", "-n", "f", "g", "dead"}},
    {{"ln", "--target-d=d", "-T"}},
    {{"readlink", "lnk", "dead"}},
    {{"readlink", "-v", "f", "missing"}},
    {{"readlink", "-n", "lnk"}},
    {{"readlink", "f", "missing", "lnk"}},
    {{"readlink", "-n", "lnk", "dead"}},
    {{"readlink", "-z", "lnk", "dead"}},
    {{"readlink", "-vs", "f"}},
    // chmod
    {{"chmod", "600", "f", "d"}},
    {{"chmod", "u+x,go-r", "f", "g"}},
    {{"chmod", "a=r", "d/inner"}},
    {{"chmod", "755", "missing"}},
    {{"chmod", "u+q", "f"}},
    {{"chmod", "644"}},
    {{"chmod", "-w", "f", "g"}},
    {{"chmod", "-rwx,o+r", "f"}},
    {{"chmod", "-q", "f"}},
    {{"chmod", "644", "dead"}},
    {{"chmod", "u+x,", "f"}},
    {{"chmod", "-R", "700", "t", "f"}},
    {{"chmod", "-Rv", "go-rx", "t", "d", "lnk"}},
    {{"chmod", "-Rc", "u=rwx,g=rx,o=", "."}},
    {{"chmod", "-R", "600", "dead", "missing"}},
    {{"chmod", "-R", "--reference=g", "t"}},
    {{"chmod", "a+t,o-x", "d", "e"}},
    {{"chmod", "ua=st,oa=wXt", "f", "d"}},
    {{"chmod", "a=rw,-w", "f"}},
    {{"chmod", "-w,a=rw,-w", "f", "d"}},
    {{"chmod", "-fr", "g"}},
    {{"chmod", "g=u", "f", "d"}},
    {{"chmod", "go=u-w", "f", "d"}},
    {{"chmod", "g+s,=g,o=u", "d"}},
    {{"chmod", "g=ur", "f"}},
    {{"chmod", "-g", "f"}},
    {{"chmod", "-v", "600", "f", "g", "missing", "dead"}},
    {{"chmod", "-c", "640", "f", "g", "lnk"}},
    {{"chmod", "-vc", "=", "f"}},
    {{"chmod", "-fv", "600", "missing", "f"}},
    {{"chmod", "--reference=f", "g", "d"}},
    {{"chmod", "--reference=missing", "g"}},
    {{"chmod", "--reference=f"}},
    {{"chmod", "--qu", "600", "missing", "f"}},
    {{"chmod", "-R", "--pre", "700", "t"}},
    {{"chmod", "-R", "--preserve-root", "--no-pre", "700", "t"}},
    // a MODE where an option stands is an option's word, as chmod's getopt reads it: joined by
    // ',' with any other, never an operand (a letter of no mode, -e, is an invalid option)
    {{"chmod", "-,uga+r", "-e/x"}},
    {{"chmod", "-X"}},
    {{"chmod", "-w", "-R"}},
    {{"chmod", "-r,u+w", "-x", "f", "g"}},
    {{"chmod", "-w", "--reference=f", "g"}},
    {{"chmod", "-w", "--", "-x"}},
    {{"chmod", "-Rw", "f"}},
    // an operation with an octal number: every bit, where no class is named, at a clause's end
    {{"chmod", "-0", "f"}},
    {{"chmod", "=1750,+01", "f", "d"}},
    {{"chmod", "u=644", "f"}},
    {{"chmod", "=644x", "f"}},
    {{"mkdir", "-m", "=750", "n"}},
    // mv
    {{"mv", "f", "f2"}},
    {{"mv", "f", "g", "d"}},
    {{"mv", "f", "f"}},
    {{"mv", "f", "lnk"}},
    {{"mv", "missing", "x"}},
    {{"mv", "f", "g", "lnk"}},
    {{"mv", "f"}},
    {{"mv", "-T", "f", "d"}},
    {{"mv", "d", "f"}},
    {{"mv", "t/u/v", "t/u/v/w"}},
    {{"mv", "d", "d/sub"}},
    {{"mv", "d", "f/x"}},
    {{"mv", "f", "g/"}},
    {{"mv", "-v", "f", "f2"}},
    {{"mv", "-n", "f", "g"}},
    {{"mv", "-nv", "f", "g", "new"}},
    {{"mv", "-nf", "f", "g"}},
    {{"mv", "-fn", "f", "g"}},
    {{"mv", "-n", "f/", "g"}},
    {{"mv", "-n", "f", "dead/"}},
    {{"mv", "-nv", "d", "g/"}},
    {{"mv", "-n", ".", "f/"}},
    {{"mv", "-t", "d", "-v", "f", "g"}},
    {{"mv", "-t", "missing", "f"}},
    {{"mv", "-t", "f", "g"}},
    {{"mv", "-T", "-t", "d", "f"}},
    {{"mv", "-t", "d", "-t", "e", "--bogus", "f"}},
    {{"mv", "f", "hl"}},
    {{"mv", "lnk", "f"}},
    {{"mv", "lnk", "hl"}},
    // cp
    {{"cp", "f", "c"}},
    {{"cp", "f", "g", "d"}},
    {{"cp", "f", "f"}},
    {{"cp", "f", "lnk"}},
    {{"cp", "f", "dead"}},
    {{"cp", "f", "nodir/"}},
    {{"cp", "d", "x"}},
    {{"cp", "missing", "x"}},
    {{"cp", "f", "missing/x"}},
    {{"cp", "f"}},
    {{"cp", "-n", "f", "g"}},
    {{"cp", "-nv", "f", "g", "c"}},
    {{"cp", "-n", "f", "dead"}},
    {{"cp", "-f", "f", "dead"}},
    {{"cp", "-f", "f", "hl"}},
    {{"cp", "-fn", "f", "g"}},
    {{"cp", "-nf", "f", "g"}},
    {{"cp", "-v", "f", "g", "d"}},
    {{"cp", "-t", "d", "-v", "f", "g"}},
    {{"cp", "-t", "missing", "f"}},
    {{"cp", "-t", "f", "g"}},
    {{"cp", "-t", "d"}},
    {{"cp", "-T", "-t", "d", "f"}},
    {{"cp", "f", "g", "./f", "d"}},
    {{"cp", "--preserve=mode", "f", "g"}},
    {{"cp", "--preserve=mode", "f", "c"}},
    {{"cp", "--preserve=mode,links", "f", "hl", "d"}},
    {{"cp", "--preserve=links", "--no-preserve=links", "f", "hl", "d"}},
    {{"cp", "--no-preserve=mode", "f", "c"}},
    {{"cp", "--preserve=mode", "--no-preserve", "mode", "f", "c"}},
    {{"cp", "--preserve=bogus", "f", "c"}},
    {{"cp", "--no-preserve", "f", "c"}},
    {{"cp", "-r", "m", "n"}},
    {{"cp", "-R", "m", "d"}},
    {{"cp", "-r", "m/", "n"}},
    {{"cp", "-rv", "t", "n"}},
    {{"cp", "-rv", "t", "e"}},
    {{"cp", "-r", "e", "n"}},
    {{"cp", "-r", "--preserve=mode", "m", "n"}},
    {{"cp", "-r", "--no-preserve=mode", "m", "n"}},
    {{"cp", "-r", "ld", "n"}},
    {{"cp", "-rd", "ld", "n"}},
    {{"cp", "-rH", "ld", "n"}},
    {{"cp", "-rL", "m", "n"}},
    {{"cp", "-rP", "-L", "ld", "n"}},
    {{"cp", "-P", "lnk", "n"}},
    {{"cp", "-Pv", "lnk", "g"}},
    {{"cp", "-d", "dead", "n"}},
    // Into itself: in an empty source the copy's own top is the only entry, so what is copied
    // before the refusal does not hang on the order in which the file system lists entries.
    {{"cp", "-r", "e", "e"}},
    {{"cp", "-r", "e", "e/x"}},
    {{"cp", "-r", "missing", "n"}},
    {{"cp", "-r", "d", "e", "f"}},
    {{"cp", "-r", "d", "f"}},
    {{"cp", "-r", "f", "d", "e"}},
    // cp -r into a tree that exists
    {{"cp", "-rT", "m", "k"}},
    {{"cp", "-rTn", "m", "k"}},
    {{"cp", "-rT", "--preserve=mode", "m", "k"}},
    {{"cp", "-rvT", "d", "k/z"}},
    {{"cp", "-rv", "t", "e"}},
    {{"cp", "-rv", "d", "k"}},
    {{"cp", "-rv", "t", "k"}},
    {{"cp", "-rv", "-t", "k", "t", "d", "e"}},
    {{"cp", "-r", "m/s", "k/p"}},
    {{"cp", "-rT", "d", "d"}},
    {{"cp", "-r", "d", "."}},
    {{"cp", "-rT", "d", "ld"}},
    // cp -r --preserve=links: files of several names stay so
    {{"cp", "-r", "--preserve=links", "hk", "n"}},
    {{"cp", "-r", "hk", "n"}},
    {{"cp", "-rd", "hk", "n"}},
    {{"cp", "-r", "--preserve=links", "hk/a", "hk/b", "k"}},
    {{"cp", "-d", "f", "hl", "d"}},
    {{"cp", "-rv", "k/s", "n"}},
    {{"cp", "-t", ".", "f", "f"}},
    {{"cp", "-r", "d", "d", "e"}},
    {{"cp", "-d", "lnk", "lnk", "e"}},
    {{"cp", "-v", "f", "g", "d//"}},
    {{"cp", "-v", "--preserve=links", "g", "f"}},
    {{"cp", "-rT", "--preserve=links", "m", "k"}},
    {{"cp", "-dv", "lnk", "missing/x"}},
    {{"cp", "-d", "lnk", "."}},
    {{"cp", "-r", "d", "f/"}},
    {{"cp", "-d", "lnk", "f/"}},
    {{"cp", "-nd", "lnk", "lnk"}},
    {{"cp", "-fv", "f", "loop"}},
    {{"cp", "f", "loop"}},
    {{"cp", "-df", "lnk", "loop/"}},
    {{"cp", "-d", "lnk", "dead/"}},
    // find and du, over the walk
    {{"find"}},
    {{"find", "d", "t", "-name", "w"}},
    {{"find", ".", "-type", "l"}},
    {{"find", "-maxdepth", "1", "-type", "d,l"}},
    {{"find", "t", "-mindepth", "2", "-iname", "W"}},
    {{"find", ".", "-path", "./t/*", "-type", "f"}},
    {{"find", "missing", "d"}},
    {{"find", "d", "-bogus"}},
    {{"find", "d", "-name"}},
    {{"find", "d", "-type", "q"}},
    {{"find", "d", "-o", "-name", "f"}},
    {{"find", "d", "-name", "f", "-o"}},
    {{"find", "d", "(", ")"}},
    {{"find", "d", "("}},
    {{"find", "d", "(", "-name", "f"}},
    {{"find", "d", "!", ")"}},
    {{"find", "d", "-name", "f", ")"}},
    {{"find", "d", "x", "-name", "f"}},
    {{"find", ".", "-size", "-1k", "-type", "f"}},
    {{"find", ".", "-size", "+1c", "-size", "6c"}},
    {{"find", ".", "-empty"}},
    {{"find", ".", "!", "-name", "*n*", "-type", "f", "-o", "-name", "t", "-prune"}},
    {{"find", ".", "(", "-name", "f", "-o", "-name", "g", ")", "-print"}},
    {{"find", "-L", ".", "-type", "l"}},
    {{"find", "-H", "lnk", "dead"}},
    {{"find", "d", "-print0"}},
    {{"find", "t/", "-printf", "%p|%P|%f|%h|%s|%m|%M|%y|%n|%%|%5s|%-4m|\\t\\n"}},
    {{"find", "f", "-printf", "%Q\\n"}},
    {{"find", "it's", "x\303y", "f"}},
    {{"find", "f", "-newer", "it's"}},
    {{"du"}},
    {{"du", "-a", "t"}},
    {{"du", "-s", "d", "t"}},
    {{"du", "-c", "-h", "d", "t"}},
    {{"du", "-d", "1"}},
    {{"du", "--apparent-size", "-a", "d"}},
    {{"du", "-x", "-s", "."}},
    {{"du", "missing", "f"}},
    {{"du", "-as"}},
    {{"du", "-s", "-d", "1"}},
    {{"du", "-a", "-s", "-d", "2"}},
    {{"du", "-a", "f", "hl", "t", "t/u"}},
    {{"du", "-c", "g", "g", "x", "."}},
    {{"du", "-a", "t//", "d///", "f//", "missing//"}},
    {{"du", "-d", "0", "-s", "t"}},
    {{"du", "-d", "2", "-s"}},
    // touch: what is missing is made
    {{"touch", "new", "d/new2"}},
    {{"touch", "-c", "new"}},
    {{"touch", "-c", "f/new", "missing/x"}},
    {{"touch", "missing/x"}},
    {{"touch", "new/", "d/new/", "f/", "dead/"}},
    {{"touch", "-h", "new", "new/"}},
    {{"touch", "-c", "dead", "new/"}},
    {{"touch"}},
    // cat
    {{"cat", "f", "g"}},
    {{"cat", "f", "missing", "g"}},
    {{"cat", "d"}},
    {{"cat", "-n", "x", "f", "x"}},
    {{"cat", "-A", "x", "g"}},
    {{"cat", "-bsE", "x", "missing", "x"}},
    {{"cat", "-vT", "--number", "x"}},
    {{"cat", "-et", "-u", "x"}},
    {{"cat", "--show-n", "x"}},
    {{"cat", "-E", "cr", "x", "cr", "missing", "f"}},
    {{"cat", "-nE", "cr", "cr"}},
    {{"cat", "-A", "cr"}},
    // ls
    {{"ls"}},
    {{"ls", "d"}},
    {{"ls", "f", "lnk", "dead"}},
    {{"ls", "d", "e", "f"}},
    {{"ls", "missing"}},
    {{"ls", "missing", "f"}},
    {{"ls", "-a", "e"}},
    {{"ls", "-A", "-1", "."}},
    {{"ls", "-d", "d", "e"}},
    {{"ls", "--bogus"}},
    {{"ls", "-R"}},
    {{"ls", "-RA", "-1", "t", "ld", "f", "missing"}},
    {{"ls", "-RaF", "d", "e"}},
    {{"ls", "-Rr", "-x", "-w", "30", "."}},
    {{"ls", "-Rd", "t"}},
    {{"ls", "-N", "--quoting-style=literal", "t"}},
    // truncate
    {{"truncate", "-s", "3", "f"}},
    {{"truncate", "-s", "+5", "f", "new"}},
    {{"truncate", "-c", "-s", "2", "new", "g"}},
    {{"truncate", "-s", ">100", "f"}},
    {{"truncate", "-r", "g", "-s", "-2", "f"}},
    {{"truncate", "f"}},
    {{"truncate", "-s", "x", "f"}},
    {{"truncate", "-s", "<-3", "f"}},
    {{"truncate", "-s", "<<3", "f"}},
    {{"truncate", "-s", "99999999999999999999", "f"}},
    {{"truncate", "-s", "5Y", "f"}},
    {{"truncate", "-s", "1", "d"}},
    {{"truncate", "-s", "1"}},
    {{"truncate", "-r", "g", "-s", "5", "f"}},
    {{"truncate", "-o", "-r", "g", "f"}},
    {{"truncate", "-o", "f"}},
    {{"truncate", "-o", "-s", "1", "-r", "g", "f"}},
    {{"truncate", "-r", "g", "-s", "%4", "f"}},
    {{"truncate", "-s", "+2", "-s", "3", "f"}},
    {{"truncate", "-s", ">100", "-s", "2", "f"}},
    {{"truncate", "-s", "+2", "-s", "+2", "f"}},
    {{"truncate", "-s", "/2", "-s", "0", "f"}},
    // a unit alone is one of it, but not after a sign; a reference that is no regular file has
    // the size where its end lies, a directory's beyond what a file may take
    {{"truncate", "-s", "K"}},
    {{"truncate", "-s", "K", "f"}},
    {{"truncate", "-s", "< k", "f"}},
    {{"truncate", "-s", "KB", "-c", "g", "new"}},
    {{"truncate", "-s", "+K", "f"}},
    {{"truncate", "-s", "B", "f"}},
    {{"truncate", "-r", "d", "f"}},
    {{"truncate", "-r", "e", "-s", "-1", "f"}},
    // stat and mktemp: their status and messages
    {{"stat", "missing"}, false},
    {{"stat"}, false},
    {{"stat", "f", "missing"}, false},
    {{"mktemp", "abc"}, false},
    {{"mktemp", "missing/aXXXXXX"}, false},
    {{"mktemp", "a", "b"}, false},
    {{"mktemp", "nXXXXXX"}, false, false},
    // names quoted as each message quotes them: file names shell-escaped ('\303' in $'...',
    // "it's" in double quotes where it can be), other words in the locale style
    {{"rm", "q\303'z", "\303'", "'\n\303", "a#'b", "a=b'", "a{'", "#'b", "a@'b", "it's/x"}},
    // a single quote and an escape last: coreutils quotes anew from where that ended, in the
    // escape ('''it'\''s'$'\t', and '\303''/'\'''$'\303' with the escape first)
    {{"rm", "it's\t", "\303/'\303", "'\n", "a'b\n#", "$'\177"}},
    {{"ls", "--quoting-style=shell-escape", "it's\t", "'\n", "$'\177", "'a"}},
    {{"cat", "q\303'z", "plain", "a b"}},
    {{"mkdir", "q\303'z/x"}},
    {{"mkdir", "-m", "q\303'", "x"}},
    {{"chmod", "c d"}},
    {{"chmod", "u+q\303'\\", "f"}},
    {{"chmod", "", "f"}},
    {{"chmod", "u+q\303\xe2\x80\x99\\", "f"}, true, true, "C.UTF-8"},
    {{"rm", "q\303'z", "\xc3\xa9'"}, true, true, "C.UTF-8"},
    {{"truncate", "-s", "x\303'", "f"}},
    // long options abbreviated as getopt_long takes them, but not where coreutils refuses it;
    // of contradicting options the last counts
    {{"rm", "--rec", "--forc", "d", "missing"}},
    {{"rm", "--no-pre", "-r", "d"}},
    {{"rm", "--no-pr", "f"}},
    {{"rm", "--ver", "f"}},
    {{"mkdir", "--par", "--mo=700", "x/y"}},
    {{"ln", "--sym", "f", "s"}},
    {{"truncate", "--si", "3", "--no-c", "f", "new"}},
    {{"ls", "-aA"}},
    {{"ls", "-Aa", "e"}},
    {{"ls", "--quoting-style=lit", "--direc", "d"}},
    {{"ls", "--help=x"}},
    {{"rm", "--force=yes", "f"}},
    {{"mktemp", "a\303'XX"}, false},
    // an abbreviation read among the namesake's own long options: unique there, no ambiguity
    // with one of zfa's; an ambiguity listed in the namesake's order, options zfa lacks included
    {{"readlink", "--qu", "f", "lnk"}},
    {{"cat", "--show-", "f"}},
    {{"cat", "--s", "f"}},
    {{"ln", "--s", "f", "s"}},
    {{"stat", "--f", "f"}},
    {{"chmod", "--ver", "600", "f"}},
};

TEST(ZfaAgainstCoreutils, SameStatusOutputMessagesAndTree) {
  TempDir dir;
  int n = 0;
  for (const auto& c : kCases) {
    std::string shown;
    for (const auto& w : c.words)
      shown += w + " ";
    SCOPED_TRACE(shown);
    const fs::path ours = dir.path() / ("z" + std::to_string(n)),
                   theirs = dir.path() / ("c" + std::to_string(n++));
    make_fixture(ours);
    make_fixture(theirs);
    ZfaRun z = run_zfa(c.words, c.input, [&] {
      setenv("LC_ALL", c.locale, 1);
      umask(022);
      if (chdir(ours.c_str()) != 0) _exit(126);
    });
    ZfaRun u = run_coreutils(
        c.words, theirs.string(),
        [&] {
          setenv("LC_ALL", c.locale, 1);
          umask(022);
        },
        c.input);
    EXPECT_EQ(z.status, u.status) << z.err << "--\n" << u.err;
    EXPECT_EQ(as_coreutils(z.err, c.words[0]), as_coreutils(u.err, c.words[0]));
    if (c.output && z.out.find("zfa: ") != std::string::npos) {
      EXPECT_EQ(as_coreutils(z.out, c.words[0]), as_coreutils(u.out, c.words[0]));  // rmdir -v
    } else if (c.output) {
      EXPECT_EQ(z.out, u.out);
    }
    if (c.tree) {
      EXPECT_EQ(snapshot(ours), snapshot(theirs));
    }
  }
}

// A directory that cannot be opened is named among the others, with no blank line of its own, as
// an unprivileged user sees it; mkdir -p, mv and ln name it as the level they could not enter,
// rmdir --ignore-fail-on-non-empty passes over a refusal of a directory seen to hold something,
// cp -v names a copy before it is refused, cp words a file it may not write as one it cannot
// create, and rm -d calls a directory it cannot list not empty.
TEST(ZfaAgainstCoreutils, UnreadableDirectoryAmongOthers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  TempDir dir;
  const fs::path root = dir.path() / "tree";
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  fs::create_directories(root / "locked");
  write_file((root / "a/x").string(), "");
  write_file((root / "f").string(), "");
  fs::create_symlink("f", root / "lf");
  fs::create_symlink("nowhere", root / "dl");
  write_file((root / "unread").string(), "");
  fs::permissions(root / "unread", fs::perms::owner_read);
  fs::create_symlink("a", root / "la");
  fs::create_symlink("locked/x", root / "into");
  fs::create_symlink("loop", root / "loop");
  fs::create_directories(root / "c");
  fs::create_symlink("../locked/x", root / "c/in");  // leads past a folder this user may not search
  fs::permissions(root / "locked", fs::perms::none);
  const std::vector<std::vector<std::string>> cases = {
      {"ls", "a", "locked", "b", "f"},
      {"ls", "locked", "a"},
      {"ls", "-l", "locked", "b"},
      {"ls", "-R"},  // below the operand: status 1
      {"ls", "-lR", "locked", "a"},
      {"mkdir", "-p", "locked/x", "a/y"},
      {"mv", "f", "locked/x"},
      {"ln", "f", "locked/x"},
      {"rmdir", "--ignore-fail-on-non-empty", "a", "b", "locked"},
      {"rmdir", "--ignore-fail-on-non-empty", "la", "la/"},  // looked into only through "/"
      {"cp", "-v", "f", "b/f"},
      {"rm", "-d", "a", "locked", "b"},
      {"cp", "f", "locked/x"},
      {"cp", "f", "a/x"},           // there, but not writable by this user
      {"cp", "-f", "f", "a/x"},     // nor removable
      {"cp", "unread", "dl"},       // the source is opened first
      {"cp", "-rT", "a", "b"},      // into a directory this user may not write
      {"du", "-a", "locked", "a"},  // counted with its own size, and shown
      {"du", "-c"},
      {"chmod", "-Rv", "700", "locked", "a"},     // "could not be accessed" after the failure
      {"find", "locked", "a", "-empty"},          // named by -empty, then by the walk
      {"stat", "-c", "%n %m", "locked"},          // stat enters it to find its mount point
      {"mkdir", "-p", "into", "a/z", "loop/"},    // there, and cannot be followed: "cannot stat"
      {"find", "-L", "c"},                        // a link below leading past it: named, listed,
      {"find", "-L", "c", "-printf", "%M %p\n"},  // but with no status record to show
      {"rm", "-i", "f", "lf"}};  // root's file is write-protected for this user, a link never
  for (const auto& words : cases) {
    SCOPED_TRACE(words[1]);
    const auto [z, u] = run_both_unprivileged(words, root, root);
    EXPECT_EQ(z.status, u.status) << z.err << "--\n" << u.err;
    EXPECT_EQ(as_coreutils(z.err, words[0]), as_coreutils(u.err, words[0]));
    EXPECT_EQ(z.out, u.out);
  }
}

// chmod -R --preserve-root refuses '/' in chmod's words, and goes on to the next FILE; the last of
// --preserve-root and --no-preserve-root counts. Run only in a form that would change nothing if
// the refusal were missing: as an unprivileged user, with a mode that adds nothing.
TEST(ZfaAgainstCoreutils, ChmodRPreserveRootRefusesTheRoot) {
  ZFA_REQUIRE_ROOT();
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::vector<std::string> cases[] = {
      {"chmod", "-R", "--preserve-root", "a+", "/"},
      {"chmod", "-Rv", "--no-preserve-root", "--pre", "a+", "/", "missing"}};
  for (const auto& words : cases) {
    SCOPED_TRACE(words[2]);
    const auto [z, u] = run_both_unprivileged(words, dir.path(), dir.path());
    EXPECT_EQ(z.status, 1) << z.err;
    EXPECT_EQ(z.status, u.status) << z.err << "--\n" << u.err;
    EXPECT_EQ(as_coreutils(z.err, "chmod"), as_coreutils(u.err, "chmod"));
    EXPECT_EQ(z.out, u.out);
  }
}

// cp -r for a user who switched identity: the helper cannot name the reading helper's
// descriptor then, so each file is made empty inside the new tree, opened again and checked to
// be the file made, and filled through zfa. A read-only file and a directory without write
// permission come out as cp makes them.
TEST(ZfaAgainstCoreutils, CpRForAnotherUserGivesWhatCpGives) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path ours = dir.path() / "z", theirs = dir.path() / "c";
  for (const fs::path& root : {ours, theirs}) {
    make_fixture(root);
    fs::permissions(root / "m/p", fs::perms(0444));
    for (const auto& e : fs::recursive_directory_iterator(root))
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  }
  const auto [z, u] = run_both_unprivileged({"cp", "-r", "m", "n"}, ours, theirs);
  EXPECT_EQ(z.status, 0) << z.err;
  EXPECT_EQ(z.status, u.status) << z.err << "--\n" << u.err;
  EXPECT_EQ(snapshot(ours), snapshot(theirs));
  struct stat st {};
  ASSERT_EQ(::lstat((ours / "n/s/q").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);

  // A folder this user may enter but not list is named as cp names it; the rest is copied.
  for (const fs::path& root : {ours, theirs})
    fs::permissions(root / "m/z", fs::perms(0300));
  const auto [z2, u2] = run_both_unprivileged({"cp", "-r", "m", "n2"}, ours, theirs);
  EXPECT_EQ(z2.status, u2.status);
  EXPECT_EQ(as_coreutils(z2.err, "cp"), as_coreutils(u2.err, "cp"));
  EXPECT_EQ(snapshot(ours / "n2"), snapshot(theirs / "n2"));
}

// cp --preserve=mode keeps set-user-id, set-group-id and sticky bits of the files it copies: into
// a new tree (made by the kernel's copy where zfa runs with the start identity), into a tree that
// is there, and one file alone.
TEST(ZfaAgainstCoreutils, CpPreserveModeKeepsSetIdBits) {
  TempDir dir;
  const fs::path ours = dir.path() / "z", theirs = dir.path() / "c";
  for (const fs::path& root : {ours, theirs}) {
    fs::create_directories(root / "src");
    fs::create_directories(root / "there");
    for (const mode_t mode : {04755, 02755, 06755, 01755, 04644, 0755}) {
      char name[16];
      std::snprintf(name, sizeof name, "f%o", static_cast<unsigned>(mode));
      const fs::path file = root / "src" / name;
      write_file(file.string(), "#!/bin/sh\n");
      ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    }
  }
  const std::vector<std::string> cases[] = {
      {"cp", "-r", "--preserve=mode", "src", "new"},
      {"cp", "-r", "--preserve=mode", "src/.", "there"},
      {"cp", "--preserve=mode", "src/f2755", "src/f4755", "src/f6755", "there"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(words[3]);
    ZfaRun z = run_zfa(words, "", [&] {
      umask(022);
      if (chdir(ours.c_str()) != 0) _exit(126);
    });
    ZfaRun u = run_coreutils(words, theirs.string(), [] { umask(022); });
    EXPECT_EQ(z.status, 0) << z.err;
    EXPECT_EQ(z.status, u.status) << z.err << "--\n" << u.err;
    EXPECT_EQ(snapshot(ours), snapshot(theirs));
  }
}

// What cp -r cannot do here is named, and the rest goes on: a FIFO (the helper makes no special
// files) is left out with status 1. A FIFO as DEST is refused in words that say why.
TEST(ZfaAgainstCoreutils, CpRNamesWhatItCannotCopy) {
  TempDir dir;
  const fs::path root = dir.path() / "tree";
  make_fixture(root);
  ASSERT_EQ(mkfifo((root / "m/fifo").c_str(), 0644), 0);
  ZfaRun r = run_zfa({"cp", "-r", "m", "n"}, "", [&] {
    if (chdir(root.c_str()) != 0) _exit(126);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "zfa: cannot copy special file 'm/fifo': the helper cannot make one, so it "
            "was left out\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "n/fifo")));
  EXPECT_EQ(read_file((root / "n/s/q").string()), "in s\n");
  EXPECT_EQ(fs::status(root / "n").permissions(), fs::perms(0751));

  // Onto a FIFO that nobody reads, where cp would wait for a reader.
  ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0644), 0);
  r = run_zfa({"cp", "f", "pipe"}, "", [&] {
    if (chdir(root.c_str()) != 0) _exit(126);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "zfa: cannot write to 'pipe': it is a FIFO that no process is reading, and zfa does "
            "not wait for one\n");
}

// ls quotes a directory's name in its heading its own way: a blank not escaped, a ':' asking for
// quotes or escaped.
TEST(ZfaAgainstCoreutils, HeadingsQuotedAsLsQuotesThem) {
  TempDir dir;
  fs::create_directories(dir.path() / "a b/k:l");
  const std::vector<std::vector<std::string>> cases = {
      {"ls", "-Rb"}, {"ls", "-R", "--quoting-style=c"},     {"ls", "-R", "--quoting-style=c-maybe"},
      {"ls", "-RQ"}, {"ls", "-R", "--quoting-style=shell"}, {"ls", "-b", "a b", "a b/k:l"}};
  for (const auto& words : cases) {
    SCOPED_TRACE(words[1]);
    ZfaRun z = run_zfa(words, "", [&] {
      if (chdir(dir.path().c_str()) != 0) _exit(126);
    });
    ZfaRun u = run_coreutils(words, dir.path().string(), {});
    EXPECT_EQ(z.status, u.status);
    EXPECT_EQ(z.out, u.out);
  }
}

// Outputs alike but for the letters and digits that replaced a template's X's.
bool same_but_random(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && !(std::isalnum(static_cast<unsigned char>(a[i])) &&
                          std::isalnum(static_cast<unsigned char>(b[i])))) {
      return false;
    }
  }
  return true;
}

// What a printed name is: its type and mode, or "missing".
std::string made_kind(const fs::path& dir, std::string name) {
  if (!name.empty() && name.back() == '\n') name.pop_back();
  struct stat st {};
  if (name.empty() || ::lstat((dir / name).c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_mode);
}

TEST(ZfaAgainstCoreutils, MktempMakesNamesAsMktempMakesThem) {
  TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {"mktemp", "aXXX"},
      {"mktemp", "aXXXXb"},
      {"mktemp", "--suffix=.txt", "d/aXXXXXXX"},
      {"mktemp", "-d", "dXXX"},
      {"mktemp", "-u", "uXXXXXX"},
      {"mktemp", "-du", "d/uXXX"},
      {"mktemp"},
      {"mktemp", "-t"},
      {"mktemp", "-t", "tXXX"},
      {"mktemp", "-p", "d", "pXXX"},
      {"mktemp", "-p", "", "pXXX"},
      {"mktemp", "--tmpdir", "pXXX"},
      {"mktemp", "--tmpdir=d", "pXXX"},
      {"mktemp", "-p", "t/u", "--tmpdir", "pXXX"},
      {"mktemp", "-p", "missing", "--tmpdir=", "pXXX"},
      {"mktemp", "-p", "", "--tmpdir=t/u", "pXXX"},
      {"mktemp", "-p", "--suffix=x", "--tmpdir=d", "-u"},
      {"mktemp", "-q", "missing/XXXXXX"},
      {"mktemp", "-d", "missing/XXX"},
      {"mktemp", "--suffix=/x", "aXXX"},
      {"mktemp", "--suffix=.txt", "aXXXb"},
      {"mktemp", "aXX"},
      {"mktemp", "-q", "aXXb"},
      {"mktemp", "-p", "d", "/abs/XXXXXX"},
      {"mktemp", "-t", "a/bXXX"},
      {"mktemp", "aXXX/b"},
      {"mktemp", "a", "b"},
  };
  int n = 0;
  for (const auto& words : cases) {
    std::string shown;
    for (const auto& w : words)
      shown += w + " ";
    SCOPED_TRACE(shown);
    const fs::path ours = dir.path() / ("z" + std::to_string(n)),
                   theirs = dir.path() / ("c" + std::to_string(n++));
    make_fixture(ours);
    make_fixture(theirs);
    auto environment = [] {
      setenv("LC_ALL", "C", 1);
      setenv("TMPDIR", "e", 1);  // relative, so that both trees' names read the same
      umask(022);
    };
    ZfaRun z = run_zfa(words, "", [&] {
      environment();
      if (chdir(ours.c_str()) != 0) _exit(126);
    });
    ZfaRun u = run_coreutils(words, theirs.string(), environment);
    EXPECT_EQ(z.status, u.status) << z.err << "--\n" << u.err;
    EXPECT_EQ(as_coreutils(z.err, "mktemp"), as_coreutils(u.err, "mktemp"));
    EXPECT_TRUE(same_but_random(z.out, u.out)) << z.out << "--\n" << u.out;
    EXPECT_EQ(made_kind(ours, z.out), made_kind(theirs, u.out));
  }
}

// ln's failures for a user who may not make the link: zfa --as that user against ln run as that
// user, in a directory that only root may write, with a subdirectory open to all.
TEST(ZfaAgainstCoreutils, LnWordsItsFailuresAsLnDoesForAnUnprivilegedUser) {
  ZFA_REQUIRE_ROOT();
  TempDir dir;
  const std::vector<std::string> cases[] = {{"ln", "f", "x"},
                                            {"ln", "f", "open/x"},
                                            {"ln", "-s", "f", "x"},
                                            {"ln", "-sf", "f", "lnk"},
                                            {"ln", "-f", "f", "g"},
                                            {"ln", "shut/f", "open/y"},
                                            {"ln", "-v", "open/mine", "open/z"}};
  int n = 0;
  for (const auto& words : cases) {
    std::string shown;
    for (const auto& w : words)
      shown += w + " ";
    SCOPED_TRACE(shown);
    const fs::path ours = dir.path() / ("z" + std::to_string(n)),
                   theirs = dir.path() / ("c" + std::to_string(n++));
    for (const auto& root : {ours, theirs}) {
      make_fixture(root);
      fs::permissions(root, fs::perms(0755));
      fs::permissions(root / "f", fs::perms(0600));
      fs::create_directory(root / "open");
      fs::permissions(root / "open", fs::perms(0777));
      fs::create_directory(root / "shut");
      fs::permissions(root / "shut", fs::perms(0700));
      write_file((root / "open/mine").string(), "");
      ASSERT_EQ(::chown((root / "open/mine").c_str(), 65534, 65534), 0);
    }
    const auto [z, u] = run_both_unprivileged(words, ours, theirs);
    EXPECT_EQ(z.status, u.status) << z.err << "--\n" << u.err;
    EXPECT_EQ(as_coreutils(z.err, "ln"), as_coreutils(u.err, "ln"));
    EXPECT_EQ(z.out, u.out);
    EXPECT_EQ(snapshot(ours), snapshot(theirs));
  }
}

// rm -r for a user who may not read a directory: it is removed all the same if it can be, and
// the failure named is the removal's (another user's directory in a sticky folder: "Operation
// not permitted"), unless it holds something (the reading's "Permission denied").
TEST(ZfaAgainstCoreutils, RmRNamesAnUnreadableDirectoryAsRmDoesForAnUnprivilegedUser) {
  ZFA_REQUIRE_ROOT();
  TempDir dir;
  const fs::path ours = dir.path() / "z", theirs = dir.path() / "c";
  for (const auto& root : {ours, theirs}) {
    for (const char* d : {"sticky/full", "sticky/empty", "open/full", "open/empty"})
      fs::create_directories(root / d);
    write_file((root / "sticky/full/f").string(), "");
    write_file((root / "open/full/f").string(), "");
    for (const char* d : {"sticky/full", "sticky/empty", "open/full", "open/empty"})
      fs::permissions(root / d, fs::perms(0311));
    fs::permissions(root / "sticky", fs::perms(01777));
    fs::permissions(root / "open", fs::perms(0777));
    ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  }
  const std::vector<std::string> words = {"rm", "-r", "sticky", "open"};
  const auto [z, u] = run_both_unprivileged(words, ours, theirs);
  EXPECT_EQ(z.status, u.status) << z.err << "--\n" << u.err;
  EXPECT_EQ(as_coreutils(z.err, "rm"), as_coreutils(u.err, "rm"));
  EXPECT_EQ(snapshot(ours), snapshot(theirs));
}

// What zfa refuses where coreutils goes on, as its manual says: the helper cannot set times,
// owners or extended attributes. Each refusal comes before anything is touched, names what
// cannot be kept, and ends with status 1.
struct Refusal {
  std::vector<std::string> words;
  const char* message;
};

const Refusal kRefusals[] = {
    {{"cp", "-p", "f", "c"},
     "zfa: cp: cannot keep timestamps and ownership: the helper cannot set them, so nothing was "
     "copied\n"},
    {{"cp", "-a", "f", "g", "d"},
     "zfa: cp: cannot keep timestamps and ownership: the helper cannot set them, so nothing was "
     "copied\n"},
    {{"cp", "--preserve=mode,timestamps", "f", "c"},
     "zfa: cp: cannot keep timestamps: the helper cannot set them, so nothing was copied\n"},
    {{"cp", "--preserve=ownership,xattr", "f", "c"},
     "zfa: cp: cannot keep ownership and extended attributes: the helper cannot set them, so "
     "nothing was copied\n"},
    {{"cp", "--preserve", "f", "c"},
     "zfa: cp: cannot keep timestamps and ownership: the helper cannot set them, so nothing was "
     "copied\n"},
    {{"touch", "new", "f"},
     "zfa: cannot touch 'f': it exists, and the helper cannot set its times\n"},
    {{"touch", "dead"},
     "zfa: cannot touch 'dead': it is a symbolic link, which touch does not follow here\n"},
    {{"touch", "-c", "f", "new"},
     "zfa: cannot touch 'f': it exists, and the helper cannot set its times\n"},
    {{"touch", "-d", "yesterday", "new"},
     "zfa: touch: cannot honour -d: the helper cannot set times, so nothing was touched\n"},
    {{"touch", "-r", "g", "new"},
     "zfa: touch: cannot honour -r: the helper cannot set times, so nothing was touched\n"},
    {{"touch", "-m", "new"},
     "zfa: touch: cannot honour -m: the helper cannot set times, so nothing was touched\n"},
    {{"stat", "-f", "f"},
     "zfa: stat: cannot honour -f: the helper has no file-system query, so nothing was shown\n"},
};

TEST(ZfaAgainstCoreutils, RefusedBeforeAnythingIsTouched) {
  TempDir dir;
  const fs::path untouched = dir.path() / "untouched";
  make_fixture(untouched);
  int n = 0;
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    const fs::path ours = dir.path() / ("r" + std::to_string(n++));
    make_fixture(ours);
    ZfaRun z = run_zfa(c.words, "", [&] {
      setenv("LC_ALL", "C", 1);
      if (chdir(ours.c_str()) != 0) _exit(126);
    });
    EXPECT_EQ(z.status, 1);
    EXPECT_EQ(z.err, c.message);
    EXPECT_EQ(z.out, "");
    // touch of what is missing goes on past a refused FILE, as the message names only that one.
    fs::path made = ours / "new";
    if (c.words[0] == "touch" && c.words[1] == "new") {
      EXPECT_TRUE(fs::exists(made));
      fs::remove(made);
    }
    EXPECT_EQ(snapshot(ours), snapshot(untouched));
  }
}

// A name that every quoting style writes its own way.
const char kOddName[] = "o b\303\t'\"\\x";

// A tree that the listing and canonical-name cases only read, so that both programs see the
// same files, times and absolute names: links relative, absolute, chained, dangling and looping,
// set-id and sticky modes, a hard link, a fifo, a device and an owner without an account (as
// root), and times recent, old and in the future.
void make_read_only_fixture(const fs::path& root) {
  fs::create_directories(root / "d/sub");
  fs::create_directories(root / "e");
  write_file((root / "f").string(), "hello");
  write_file((root / "big").string(), std::string(10000, 'x'));
  write_file((root / "d/.hidden").string(), "");
  for (const char* name : {"old", "future", "recent"})
    write_file((root / name).string(), "");
  write_file((root / kOddName).string(), "");
  fs::permissions(root / "f", fs::perms(04755));
  fs::permissions(root / "e", fs::perms(01777));
  fs::create_hard_link(root / "f", root / "hard");
  const std::pair<const char*, std::string> links[] = {
      {"lnk", "f"},
      {"dead", "nowhere"},
      {"rel", "d/sub"},
      {"chain", "rel"},
      {"loop", "loop"},
      {"a", "b"},
      {"b", "a"},
      {"abs", (root / "d").string()},
      {"up", "../" + root.filename().string() + "/d"},
      {"fs", "f/"},
      {"d/sub/back", "../.."}};
  for (const auto& [name, target] : links)
    fs::create_symlink(target, root / name);
  ASSERT_EQ(mkfifo((root / "p").c_str(), 0644), 0);
  const time_t now = time(nullptr);
  const std::pair<const char*, time_t> times[] = {
      {"old", 1577934240}, {"future", now + 400 * 86400}, {"recent", now - 2 * 86400}};
  for (const auto& [name, when] : times) {
    const timespec both[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root / name).c_str(), both, 0), 0);
  }
  if (geteuid() == 0) {
    ASSERT_EQ(mknod((root / "cdev").c_str(), S_IFCHR | 0640, makedev(1, 3)), 0);
    ASSERT_EQ(chown((root / "recent").c_str(), 54321, 54322), 0);
  }
}

const std::vector<std::string> kReadOnlyCases[] = {
    {"ls", "-l"},
    {"ls", "-la", "d"},
    {"ls", "-ln", "."},
    {"ls", "-l", "f", "lnk", "dead", "d", "e"},
    {"ls", "-ld", "d", "abs"},
    {"ls", "-lA", "missing", "d", "e"},
    {"ls", "-laR"},
    {"ls", "-lRFi", "d", "abs"},
    {"readlink", "-f", "rel", "abs", "chain", "up/sub/..", "d/../chain/.", "/", "//d", "."},
    {"readlink", "-v", "-f", "dead", "dead/x", "missing/", "missing/x", "f/", "f/x", "loop", "a/x",
     ""},
    {"readlink", "-v", "-e", "chain", "dead", "missing/", "f/.", "loop"},
    {"readlink", "-v", "-m", "dead/x/../y", "f/x", "missing/", "loop", "a", "loop/x", ""},
    {"readlink", "-n", "-m", "up/sub"},
    {"find", ".", "-printf", "%p %u %g %U %G %t %T@ %i %n\\n"},
    {"find", "-L", ".", "-maxdepth", "1"},
    {"find", "-H", "abs", "chain", "-printf", "%p %y\\n"},
    {"find", ".", "-newer", "old", "-type", "f"},
    {"find", ".", "-type", "p,c"},
    {"find", "-L", "fs", "lnk", "dead"},
    {"find", "-L", "rel", "-name", "sub", "-o", "-name", "back"},
    {"find", "-H", "fs", "rel"},
    {"find", "rel/", "rel//", "./d/", "d/sub//", "d//", "e/", "/", "-maxdepth", "0", "-printf",
     "%p|%P|%f|%h\\n"},
    {"find", "rel//", "./d/", "-printf", "%p|%P|%f|%h\\n"},
    // find's tests over the fixed times, owners, modes and links
    {"find", ".", "-mtime", "+2"},
    {"find", ".", "-mtime", "2", "-o", "-mtime", "-1", "-name", "[bf]*"},
    {"find", ".", "-mtime", "-0.5", "-type", "d", "-o", "-mtime", "+0.5", "-type", "f"},
    {"find", ".", "-daystart", "-mtime", "-1", "-type", "f"},
    {"find", ".", "-mmin", "-60", "-name", "[bf]*", "-o", "-amin", "+60", "-o", "-cmin", "+60"},
    {"find", ".", "-atime", "2", "-o", "-ctime", "1"},
    {"find", ".", "-mtime", "1x"},
    {"find", ".", "-anewer", "old", "-type", "f", "-o", "-cnewer", "future"},
    {"find", ".", "-newermc", "f", "-o", "-newerca", "d"},
    {"find", ".", "-newermt", "2020-01-01 22:03:59", "!", "-newermt", "@1577934240"},
    {"find", ".", "-newermt", "2020-01-01", "!", "-newermt", "2020-01-02T03:04:05", "-print"},
    {"find", ".", "-newermt", "2020-02-30"},
    {"find", ".", "-newerqm", "f"},
    {"find", ".", "-newerma"},
    {"find", ".", "-anewer", "missing"},
    {"find", ".", "-nouser", "-o", "-nogroup", "-o", "-uid", "+54320", "-o", "-gid", "54322"},
    {"find", ".", "-user", "54321", "-o", "-group", "54322", "-type", "d"},
    {"find", ".", "-user", ""},
    {"find", ".", "-group", "no such group"},
    {"find", ".", "-uid", "-x"},
    {"find", ".", "-perm", "-4000", "-o", "-perm", "1777"},
    {"find", ".", "-perm", "/o+w", "-type", "d", "-o", "-perm", "u=rwxs,go=rx"},
    {"find", ".", "-perm", "/000", "-name", "f"},
    {"find", ".", "-perm", "8"},
    {"find", ".", "-links", "+1", "-type", "f", "-o", "-links", "-2", "-name", "d*"},
    {"find", ".", "-samefile", "f"},
    {"find", "-L", ".", "-maxdepth", "1", "-samefile", "lnk"},
    {"find", ".", "-links", "1.0"},
    {"find", ".", "-regex", "\\./[a-f]+", "-o", "-iregex", ".*/D\\(/SUB\\)?"},
    {"find", ".", "-regex", "\\("},
    {"find", ".", "-ipath", "./D/*", "-o", "-iwholename", "./E", "-o", "-wholename", "./r*"},
    {"find", ".", "-maxdepth", "1", "-writable", "-type", "l", "-o", "-executable", "-type", "f"},
    {"find", ".", "!", "-readable", "-o", "-type", "d", "!", "-executable"},
    {"find", "d", "e", "-name", "e", "-print", "-quit"},
    {"find", ".", "-quit"},
    {"find", "d", "-false", "-o", "(", "-true", ",", "-name", "sub", ")"},
    {"find", "d", "-name", "sub", ",", "-print"},
    {"find", "d", "-name", "a", ","},
    {"find", "d", "-true", "-o", ",", "-false"},
    {"du", "-a", "--apparent-size", "."},
    {"readlink", "-z", "-e", "rel", "lnk"},
    {"realpath", "f", "rel", "dead", "missing/x", "d/../f", "chain", "up/sub/..", "loop", "",
     "a/x"},
    {"realpath", "-e", "dead", "f", "chain", "missing/"},
    {"realpath", "-m", "dead/x", "missing/../y", "loop/x", "f/x"},
    {"realpath", "-s", "rel/../f", "./rel//x", "missing/x", "f/x", "/../x"},
    {"realpath", "-se", "dead", "missing/x"},
    {"realpath", "-s", "lnk/..", "f/.", "loop", "fs", "dead/", "missing/x/..", "missing/./x",
     "rel/back/.."},
    {"realpath", "-L", "lnk/", "dead/", "dead/.", "rel/back/..", "a/..", "missing/x"},
    {"realpath", "-sL", "chain", "rel/back/d"},
    {"realpath", "-e", "--relative-to=lnk", "f"},
    {"realpath", "-s", "--relative-to=fs", "f"},
    {"realpath", "-e", "--relative-base=f", "d"},
    {"realpath", "--relative-to=d", "f", "d/sub", "rel", "/", "d"},
    {"realpath", "--relative-base=d", "f", "d/sub", "rel"},
    {"realpath", "--relative-base=/", "--relative-to=d/sub", "f", "abs"},
    {"realpath", "-L", "rel/..", "chain/..", "up"},
    {"realpath", "-P", "rel/.."},
    {"realpath", "-qz", "missing/x", "f", "rel"},
    {"realpath", "-e", "--relative-to=missing", "f"},
    {"realpath", "-m", "--relative-to=missing/q", "f"},
    {"realpath"},
    {"ls", "--quoting-style=literal", "-d", kOddName, "f", "-C"},
    {"ls", "--quoting-style=shell", "-d", kOddName, "f", "-C"},
    {"ls", "--quoting-style=shell-always", "-d", kOddName, "f", "-C"},
    {"ls", "--quoting-style=shell-escape", "-d", kOddName, "f", "-C"},
    {"ls", "--quoting-style=shell-escape-always", "-d", kOddName, "f", "-C"},
    {"ls", "--quoting-style=c", "-d", kOddName, "f", "-C"},
    {"ls", "--quoting-style=c-maybe", "-d", kOddName, "f", "-C"},
    {"ls", "--quoting-style=escape", "-d", kOddName, "f", "-C"},
    {"ls", "--quoting-style=locale", "-d", kOddName, "f", "-C"},
    {"ls", "--quoting-style=clocale", "-d", kOddName, "f", "-C"},
    {"ls", "-b", "-l"},
    {"ls", "--quoting-style=shell", "-x", "f", "missing x"},
    {"ls", "--quoting-style=shell", "-C", "-w", "0", "f", "missing x", "d"},
    {"ls", "-Q", "-x", "-w", "60"},
    {"ls", "-bQ", "-1", kOddName},
    {"ls", "--quoting-style=c-m", "-1", kOddName},
    {"ls", "--quoting-style=sh", "f"},
    {"ls", "--quoting-style=x", "f"},
    {"ls", "-C"},
    {"ls", "-x", "-w", "40"},
    {"ls", "-CF", "-w", "50", "d", ".", "f", "lnk"},
    {"ls", "-F"},
    {"ls", "-lF"},
    {"ls", "-i", "-1", "d", "f"},
    {"ls", "-liA", "d"},
    {"ls", "-xi", "-w", "70"},
    {"ls", "-t"},
    {"ls", "-tr", "-w", "60", "-C"},
    {"ls", "-S"},
    {"ls", "-Sr", "-1"},
    {"ls", "-lhS"},
    {"ls", "-lh", "d", "big", "."},
    {"ls", "-tl", "d", "e", "old", "future", "recent"},
    {"ls", "-St", "-r"},
    {"ls", "-l1", "-1l", "e"},
    {"ls", "-lC", "-w", "30", "d"},
    {"ls", "-lL"},
    {"ls", "-LiF"},
    {"ls", "-LS1"},
    {"ls", "-Lt", "-w", "50"},
    {"ls", "-lnL", "."},
    {"ls", "-L", "lnk", "dead", "rel", "loop", "fs"},
    {"ls", "-lH", "lnk", "rel", "chain", "dead"},
    {"ls", "-HF", "chain", "abs", "lnk", "f"},
    {"ls", "-ldH", "rel", "lnk"},
    {"ls", "-LR", "rel"},
    {"ls", "--dereference", "-lR", "chain"},
    {"ls", "--dereference-command-line", "-RF", "chain"},
    {"ls", "-LH", "-l", "rel", "-HL"},
    {"ls", "loop", "a", "f", "d"},
    {"ls", "fs", "f", "-1"},
    {"rm", "fs/", "dead/", "loop/", "chain/x"},
    {"rm", "-f", "loop/", "fs/"},
    {"rmdir", "fs/", "loop/", "dead/"},
    {"ln", "-f", "f", "f/"},
    {"ls", "-F", "lnk", "rel", "dead", "loop"},
    {"ls", "-d", "rel", "chain", "loop"},
    {"ls", "rel", "chain", "lnk"},
    {"ls", "-w", "x"},
    {"ls", "-w", "0", "-x"},
    {"stat", "f", "lnk", "dead", "d", "e", "p", "cdev", "old", "big", "missing"},
    {"stat", "-L", "lnk", "dead", "rel"},
    {"stat", "-c",
     "%n|%a|%A|%b|%B|%d|%D|%Hd|%Ld|%f|%F|%g|%G|%h|%i|%m|%N|%o|%s|%r|%R|%Hr|%Lr|%t|%T|%u|%U|%x|%X|"
     "%y|%Y|%z|%Z|%%|%",
     "f", "lnk", "dead", "d", "e", "p", "cdev", "recent", "abs", "missing"},
    {"stat",
     R"(--printf=%-6s|%06s|%+s|%#a|%.3Y|%.Y|%20.4X|%-12.0Z|%016.2Y|%.2n|%8N|%Q|%Hx|\|	AA1\q
)",
     "big", "e", "old", "f", "lnk"},
    {"stat", "-c", "%s%", R"(--printf=\)", "-c", R"(%n	)", "f"},
    {"stat", "-c", "%n %5%", "f"},
    {"stat", "--printf=%n %.", "f"},
    {"stat", "-Lc", "%F %N", "lnk", "chain", "loop"},
};

TEST(ZfaAgainstCoreutils, LongListingsAndCanonicalNames) {
  TempDir dir;
  const fs::path root = dir.path() / "tree";
  make_read_only_fixture(root);
  // Local time away from UTC, with its rules in the string, so that no zone files are needed.
  auto environment = [&] {
    setenv("LC_ALL", "C", 1);
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  };
  for (const auto& words : kReadOnlyCases) {
    std::string shown;
    for (const auto& w : words)
      shown += w + " ";
    SCOPED_TRACE(shown);
    ZfaRun z = run_zfa(words, "", [&] {
      environment();
      if (chdir(root.c_str()) != 0) _exit(126);
    });
    ZfaRun u = run_coreutils(words, root.string(), environment);
    // The status record holds no birth time: zfa's Birth line reads "Birth: -".
    for (size_t at = 0; (at = u.out.find("\n Birth: ", at)) != std::string::npos;) {
      const size_t end = u.out.find('\n', at + 1);
      u.out.replace(at, end - at, "\n Birth: -");
      at = end;
    }
    EXPECT_EQ(z.status, u.status) << z.err << "--\n" << u.err;
    EXPECT_EQ(as_coreutils(z.err, words[0]), as_coreutils(u.err, words[0]));
    EXPECT_EQ(z.out, u.out);
  }
  // QUOTING_STYLE, as ls and stat's %N read it.
  for (const char* style : {"c", "c-m", "escape", "nonsense"}) {
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"ls", "-d", kOddName, "f"},
          std::vector<std::string>{"ls", "-Nd", kOddName},
          std::vector<std::string>{"stat", "-c", "%N|%n", kOddName, "lnk"}}) {
      SCOPED_TRACE(std::string(style) + " " + words[0] + " " + words[1]);
      auto quoting = [&] {
        environment();
        setenv("QUOTING_STYLE", style, 1);
      };
      ZfaRun z = run_zfa(words, "", [&] {
        quoting();
        if (chdir(root.c_str()) != 0) _exit(126);
      });
      ZfaRun u = run_coreutils(words, root.string(), quoting);
      EXPECT_EQ(z.status, u.status);
      EXPECT_EQ(as_coreutils(z.err, words[0]), as_coreutils(u.err, words[0]));
      EXPECT_EQ(z.out, u.out);
    }
  }
  // The wire has no command that changes an owner: chown says so and fails.
  ZfaRun chown = run_zfa({"chown", "root", (root / "f").string()});
  EXPECT_EQ(chown.status, 1);
  EXPECT_EQ(chown.err, "zfa: chown: the helper has no command that changes an owner\n");
  EXPECT_EQ(chown.out, "");
  // No birth time: as stat where the time is unknown.
  ZfaRun birth = run_zfa({"stat", "-c", "%w|%W|%.3W|%5W|%-3w|", (root / "f").string()});
  EXPECT_EQ(birth.out, "-|0|0.000|    0|-  |\n");
  // -t: stat's terse line, its birth field 0.
  const std::vector<std::string> terse = {"f", "cdev", "d", "lnk"};
  std::vector<std::string> words = {"stat", "-t"},
                           theirs = {"stat", "-c",
                                     "%n %s %b %f %u %g %D %i %h %t %T %X %Y %Z 0 %o"};
  words.insert(words.end(), terse.begin(), terse.end());
  theirs.insert(theirs.end(), terse.begin(), terse.end());
  ZfaRun z = run_zfa(words, "", [&] {
    if (chdir(root.c_str()) != 0) _exit(126);
  });
  EXPECT_EQ(z.out, run_coreutils(theirs, root.string(), {}).out);
}

}  // namespace
}  // namespace zfa::test
