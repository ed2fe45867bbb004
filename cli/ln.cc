// SPDX-License-Identifier: MIT
// zfa ln: hard and symbolic links, with ln's options, messages and exit statuses.
#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "anchored.h"
#include "args.h"
#include "commands.h"
#include "diagnostics.h"
#include "names.h"
#include "quote.h"
#include "targets.h"

namespace zfa::cli {
namespace {

// ln -f: an existing LINK_NAME that is no directory is replaced by a rename from a fresh name
// beside it, so that it stays as it was when the new link cannot be made.
Status replace_link(Helper& helper, const std::string& target, const std::string& link,
                    bool symbolic) {
  std::string fresh;
  Status r = make_beside(
      link,
      [&](const std::string& name) {
        return symbolic ? helper.symlink(target, name) : helper.link(target, name);
      },
      fresh);
  if (r.result != 0) return r;
  r = helper.rename(fresh, link);
  if (r.result != 0) helper.unlink(fresh);
  return r;
}

// What ln -r makes the link hold: TARGET's canonical name relative to the canonical name of the
// directory the link goes in, every link on the way followed, missing parts kept as names.
std::string relative_target(Helper& helper, const std::string& target, const std::string& link) {
  int error = 0;
  const std::string dir = directory_part(link);
  const std::string to = canonical_name(helper, target, Canonical::missing, error);
  const std::string from =
      canonical_name(helper, dir.empty() ? "." : dir, Canonical::missing, error);
  return relative_name(to, from);
}

// A link that could not be made, in ln's words.
int link_failed(const std::string& target, const std::string& link, bool symbolic, int error) {
  if (symbolic) {
    return complain(error != ENAMETOOLONG && !target.empty()
                        ? "failed to create symbolic link " + quote(link)
                        : "failed to create symbolic link " + quote(link) + " -> " + quote(target),
                    error);
  }
  if (error == EMLINK) return complain("failed to create hard link to " + quote(target), error);
  if (error == EDQUOT || error == EEXIST || error == ENOSPC || error == EROFS) {
    return complain("failed to create hard link " + quote(link), error);
  }
  return complain("failed to create hard link " + quote(link) + " => " + quote(target), error);
}

// ln -L: the name that TARGET's final symbolic links lead to, each link's relative content read
// from the link's own directory, as the platform follows them; TARGET itself when it is no link.
std::string followed_name(Helper& helper, std::string path) {
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    StatReply st = helper.lstat(path);
    if (st.result != 0 || !S_ISLNK(st.st.st_mode)) return path;
    DataReply content = helper.readlink(path);
    if (content.result < 0) return path;
    path = content.data.starts_with('/') ? content.data : directory_part(path) + content.data;
  }
  return path;
}

// ln -L made `link` by the name its target's links lead to: it must be the file looked at
// (`seen`), or it is taken away again. "" or why not.
std::string check_followed(Helper& helper, const std::string& target, const std::string& link,
                           const struct stat& seen) {
  StatReply made = helper.lstat(link);
  if (made.result == 0 && same_file(made.st, seen)) return {};
  helper.unlink(link);
  return "cannot link to " + quote(target) + ": it was replaced after it was looked at";
}

// ln's options, read once before any file is looked at.
struct LnOptions {
  bool symbolic = false;
  // -L: a hard link to the file that a TARGET which is a symbolic link leads to; -P (the
  // default): to the link itself. The last of the two counts; -s takes neither.
  bool logical = false;
  bool force = false;
  bool no_dereference = false;  // -n: a LINK_NAME that is a link to a directory is replaced
  bool relative = false;
  bool no_target_directory = false;
  bool verbose = false;
};

LnOptions ln_options(const Args& args) {
  LnOptions o;
  o.symbolic = args.has('s');
  o.logical = !o.symbolic && args.last_of({'L', 'P'}) == 'L';
  o.force = args.has('f');
  o.no_dereference = args.has('n');
  o.relative = args.has('r');
  o.no_target_directory = args.has('T');
  o.verbose = args.has('v');
  return o;
}

// The combinations ln refuses, as it counts them: after -t and the operands. -1 when ln goes
// on, else its status after the diagnostic.
int refused_combination(const Command& c, const LnOptions& o, const Args& a) {
  if (a.operands.empty()) return usage_error(c, "missing file operand");
  if (o.relative && !o.symbolic) return complain("ln: cannot do --relative without --symbolic");
  if (a.operands.size() == 1 && o.no_target_directory) {
    return usage_error(c, "missing destination file operand after " + quote(a.operands[0]));
  }
  return -1;
}

// A hard link's TARGET as ln looks at it first: a directory gets none. 0, or 1 after the
// diagnostic.
int refused_target(Helper& helper, const LnOptions& o, const std::string& target, StatReply& t) {
  t = o.logical ? helper.stat(target) : helper.lstat(target);
  if (t.result != 0) return complain("failed to access " + quote(target), t.error);
  if (S_ISDIR(t.st.st_mode)) {
    return complain(quote(target, false) + ": hard link not allowed for directory");
  }
  return 0;
}

// ln -f: what stands at LINK_NAME (`existing`) is replaced only when it is no directory and not
// TARGET itself. 0, or 1 after the diagnostic.
int refused_replacement(Helper& helper, const LnOptions& o, const std::string& target,
                        const std::string& link, const StatReply& existing) {
  if (existing.result != 0 && existing.error != ENOENT) {  // "FILE/", a folder out of reach
    return complain("failed to access " + quote(link), existing.error);
  }
  if (existing.result != 0) return 0;
  if (S_ISDIR(existing.st.st_mode)) {
    return complain(quote(link, false) + ": cannot overwrite directory");
  }
  // A symbolic link's target is looked up as given; a hard link's is the name itself.
  StatReply from = o.symbolic ? helper.stat(target) : helper.lstat(target);
  if (from.result == 0 && same_file(from.st, existing.st)) {
    return complain(quote(target) + " and " + quote(link) + " are the same file");
  }
  return 0;
}

// One TARGET (as the operand gives it) linked as `link`. 0, or 1 after the diagnostic.
int link_one(Helper& helper, const LnOptions& o, const std::string& given,
             const std::string& link) {
  const std::string target = o.relative ? relative_target(helper, given, link) : given;
  StatReply t;
  if (!o.symbolic && refused_target(helper, o, target, t) != 0) return 1;
  StatReply existing = o.force ? helper.lstat(link) : StatReply{{-1, ENOENT}, {}};
  if (refused_replacement(helper, o, target, link, existing) != 0) return 1;
  const bool replace = existing.result == 0;
  const std::string linked = o.logical ? followed_name(helper, target) : target;
  // -Lf onto another name of the file the link leads to: that name is already the link asked
  // for (a rename from a fresh name onto it would change nothing and leave the fresh name).
  const bool there = replace && o.logical && same_file(t.st, existing.st);
  Status r = there        ? Status{}
             : replace    ? replace_link(helper, linked, link, o.symbolic)
             : o.symbolic ? helper.symlink(target, link)
                          : helper.link(linked, link);
  if (r.result != 0) return link_failed(target, link, o.symbolic, r.error);
  if (o.logical) {
    if (std::string why = check_followed(helper, target, link, t.st); !why.empty()) {
      return complain(why);
    }
  }
  if (o.verbose) {
    std::printf("%s %s %s\n", quote(link).c_str(), o.symbolic ? "->" : "=>", quote(target).c_str());
  }
  return 0;
}

int run_ln(Session& s, const Command& c, const Args& args) {
  const LnOptions o = ln_options(args);
  Args a = args;
  if (int rc = take_target_directory(s, c, a, TargetCheck::each_first); rc >= 0) return rc;
  if (int rc = refused_combination(c, o, a); rc >= 0) return rc;
  if (a.operands.size() == 1) a.operands.push_back(".");  // a link in the working directory
  const size_t sources = a.operands.size() - 1;
  std::vector<std::string> links = destinations(s, c, a, sources, !o.no_dereference);
  if (links.empty()) return 1;
  int status = 0;
  for (size_t i = 0; i < sources; ++i)
    status |= link_one(*s.helper, o, a.operands[i], links[i]);
  return status;
}

constexpr OptionSpec kLnOptions[] = {
    {'s', "symbolic", nullptr, "make symbolic links instead of hard links"},
    {'f', "force", nullptr,
     "replace an existing destination that is no directory (it stays when the new link cannot be "
     "made)"},
    {'n', "no-dereference", nullptr,
     "a LINK_NAME that is a symbolic link to a directory is a plain name (with -f, replaced)"},
    {'r', "relative", nullptr,
     "with -s, make the link's content TARGET relative to the link's directory"},
    file_option({'t', "target-directory", "DIRECTORY", "make the links inside DIRECTORY"}),
    {'T', "no-target-directory", nullptr, "treat LINK_NAME as a plain name, never as a directory"},
    {'v', "verbose", nullptr, "print the name of each link made"},
    {'L', "logical", nullptr, "a TARGET that is a symbolic link: link to what it leads to"},
    {'P', "physical", nullptr, "a TARGET that is a symbolic link: link to the link (the default)"},
};

// The long options of ln, in the order of its own table.
constexpr const char* kLnNames =
    "backup directory force interactive logical no-dereference no-target-directory physical "
    "relative suffix symbolic target-directory verbose help version";
// The TARGETs of ln -s are contents, not names; a link made without a LINK_NAME goes in DIR.
void ln_files(const std::string& dir, Args& args) {
  if (!args.has('s')) {
    for (auto& name : args.operands)
      in_folder(dir, name);
  } else if (!args.has('t') && args.operands.size() == 1) {
    args.operands.push_back(dir);
  } else if (!args.has('t') && args.operands.size() > 1) {
    in_folder(dir, args.operands.back());
  }
}

}  // namespace

const Command ln_command = {
    .name = "ln",
    .usage = "[OPTION]... TARGET [LINK_NAME | DIRECTORY]",
    .summary =
        "Make a hard link (or with -s a symbolic link) to TARGET named LINK_NAME, or inside "
        "DIRECTORY, or in the working directory.",
    .options = kLnOptions,
    .details = "TARGET... DIRECTORY links each TARGET inside DIRECTORY.\n",
    .run = run_ln,
    .namesake_options = kLnNames,
    .single_key = 't',
    .repeated = kTwoTargets,
    .folder_operands = ln_files,
};

}  // namespace zfa::cli
