// SPDX-License-Identifier: MIT
// zfa mktemp: a file (or with -d a directory) under a fresh name made from a template, as
// mktemp makes it: three or more X's before an optional suffix, -p/--tmpdir and -t with TMPDIR as
// mktemp reads it (a shell tool follows its user's environment), -u and -q.
#include <errno.h>
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "args.h"
#include "commands.h"
#include "diagnostics.h"
#include "modes.h"
#include "names.h"
#include "quote.h"

namespace zfa::cli {
namespace {

constexpr int kSuffix = 500;
constexpr int kTmpdir = 501;  // --tmpdir[=DIR]; -p DIR

// mktemp's options and its TEMPLATE, read and checked once before anything is made.
struct MktempOptions {
  bool directory = false, dry_run = false, quiet = false;  // -d, -u, -q
  std::optional<uint16_t> mode;                            // -m
  bool t_option = false;
  const std::string* tmpdir = nullptr;  // the last of -p DIR and --tmpdir[=DIR]
  std::string name;                     // the template up to its last X, in its directory
  std::string suffix;
  size_t xs = 0;  // the X's at the end of `name`
};

// The directory that -p, --tmpdir and -t place the template in, as mktemp chooses it, a bare
// --tmpdir as an empty DIR.
std::string template_directory(const MktempOptions& o) {
  const char* env = std::getenv("TMPDIR");
  if (o.t_option && env != nullptr && *env != '\0') return env;
  if (o.tmpdir != nullptr && !o.tmpdir->empty()) return *o.tmpdir;
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

// The template split at its X's and placed in its directory: -1 when mktemp goes on, else its
// status after the diagnostic.
int read_template(const Args& args, MktempOptions& o) {
  const bool in_directory = o.tmpdir != nullptr || o.t_option || args.operands.empty();
  std::string name = args.operands.empty() ? "tmp.XXXXXXXXXX" : args.operands[0];
  if (const std::string* given = args.value(kSuffix); given != nullptr) {
    if (!name.ends_with('X')) {
      return complain("mktemp: with --suffix, template " + quote_text(name) + " must end in X");
    }
    o.suffix = *given;
  } else if (const size_t last = name.rfind('X'); last != std::string::npos) {
    o.suffix = name.substr(last + 1);
    name.resize(last + 1);
  } else {
    o.suffix = name;
    name.clear();
  }
  if (o.suffix.find('/') != std::string::npos) {
    return complain("mktemp: invalid suffix " + quote_text(o.suffix) +
                    ", contains directory separator");
  }
  o.xs = name.size() - (name.find_last_not_of('X') + 1);
  const std::string full = name + o.suffix;
  if (o.xs < 3) return complain("mktemp: too few X's in template " + quote_text(full));
  if (in_directory) {
    if (o.t_option && full.find('/') != std::string::npos) {
      return complain("mktemp: invalid template, " + quote_text(full) +
                      ", contains directory separator");
    }
    if (!o.t_option && full.starts_with('/')) {
      return complain("mktemp: invalid template, " + quote_text(full) +
                      "; with --tmpdir, it may not be absolute");
    }
    name = inside(template_directory(o), name);
  }
  o.name = std::move(name);
  return -1;
}

int read_options(const Command& c, const Args& args, MktempOptions& o) {
  if (const std::string* text = args.value('m'); text != nullptr) {
    uint16_t mode = 0;
    if (!parse_mode(*text, mode)) return usage_error(c, "invalid mode " + quote_text(*text));
    o.mode = mode;
  }
  if (args.operands.size() > 1) return usage_error(c, "too many templates");
  o.directory = args.has('d');
  o.dry_run = args.has('u');
  o.quiet = args.has('q');
  o.t_option = args.has('t');
  for (const auto& [key, value] : args.options) {
    if (key == 'p' || key == kTmpdir) o.tmpdir = &value;
  }
  return read_template(args, o);
}

// Replaces the X's from `at` (`count` of them) with letters and digits.
std::string fill(std::string name, size_t at, size_t count, std::random_device& random) {
  const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (size_t i = at; i < at + count; ++i)
    name[i] = kLetters[random() % (sizeof kLetters - 1)];
  return name;
}

// Makes the file or directory (or with -u only finds a free name); the name made, or empty with
// `error` set.
std::string make(Helper& helper, const std::string& name, size_t at, size_t xs, bool directory,
                 bool dry_run, uint16_t mode, int& error) {
  // Six X's at the end: the platform's mkstemp makes the file and sets the mode past the umask.
  if (!directory && !dry_run && xs >= 6 && at + xs == name.size()) {
    std::random_device random;
    DataReply made = helper.mkstemp(fill(name, at, xs - 6, random), mode);
    error = made.result < 0 ? made.error : 0;
    if (made.result < 0) return {};
    helper.close();
    if (made.error != 0) complain("cannot change mode of " + quote(made.data), made.error);
    return made.data;
  }
  std::random_device random;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string candidate = fill(name, at, xs, random);
    Status r;
    if (dry_run) {
      StatReply st = helper.lstat(candidate);
      r = st.result == 0       ? Status{-1, EEXIST}
          : st.error == ENOENT ? Status{}
                               : Status{st.result, st.error};
    } else if (directory) {
      r = helper.mkdir(candidate, mode);
    } else {
      r = helper.open(candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
      if (r.result >= 0) helper.close();
    }
    if (r.result >= 0) return candidate;
    if (r.error != EEXIST) {
      error = r.error;
      return {};
    }
  }
  error = EEXIST;
  return {};
}

int run_mktemp(Session& s, const Command& c, const Args& args) {
  MktempOptions o;
  if (int rc = read_options(c, args, o); rc >= 0) return rc;
  const size_t at = o.name.size() - o.xs;
  int error = 0;
  // The helper makes files with the mode it is given: without -m, the umask takes its bits, as
  // it does from mktemp's 0600 and 0700.
  const uint16_t mode =
      o.mode.value_or(static_cast<uint16_t>((o.directory ? 0700 : 0600) & ~s.umask));
  const std::string made =
      make(*s.helper, o.name + o.suffix, at, o.xs, o.directory, o.dry_run, mode, error);
  if (made.empty()) {
    if (o.quiet) return 1;
    return complain(std::string(o.directory ? "failed to create directory via template "
                                            : "failed to create file via template ") +
                        quote_text(o.name + o.suffix),
                    error);
  }
  std::printf("%s\n", made.c_str());
  if (!output_written()) {
    // Nobody can know its name.
    if (!o.dry_run) o.directory ? s.helper->rmdir(made) : s.helper->unlink(made);
    return 1;
  }
  return 0;
}

constexpr OptionSpec kMktempOptions[] = {
    {'d', "directory", nullptr, "create a directory, not a file"},
    {'u', "dry-run", nullptr, "do not create anything; merely print a name (unsafe)"},
    {'q', "quiet", nullptr, "suppress diagnostics about file/dir-creation failure"},
    {kSuffix, "suffix", "SUFF", "append SUFF to TEMPLATE; SUFF must not contain a slash"},
    file_option({'p', nullptr, "DIR",
                 "interpret TEMPLATE relative to DIR; if DIR is not given or empty, $TMPDIR if "
                 "set, else /tmp. TEMPLATE must not be absolute"}),
    file_option({kTmpdir, "tmpdir", "[DIR]", "the same as -p DIR"}),
    {'t', nullptr, nullptr,
     "interpret TEMPLATE as a single name relative to $TMPDIR if set, else DIR of -p, else /tmp"},
    {'m', "mode", "MODE",
     "octal mode of the new file or directory, not reduced by the umask (default 600 or 700 "
     "less the umask)"},
};

// Where -p, --tmpdir (each placed itself) or -t says where TEMPLATE goes, it is a name there.
void template_in_folder(const std::string& dir, Args& args) {
  if (args.has('p') || args.has(kTmpdir) || args.has('t')) return;
  for (auto& name : args.operands)
    in_folder(dir, name);
}

}  // namespace

const Command mktemp_command = {
    .name = "mktemp",
    .usage = "[OPTION]... [TEMPLATE]",
    .summary =
        "Create a file or directory named after TEMPLATE, its last run of X's (three or "
        "more) made unique, and print its name; no TEMPLATE: tmp.XXXXXXXXXX in $TMPDIR or "
        "/tmp.",
    .options = kMktempOptions,
    .details = "A file is created exclusively, never through a symbolic link.\n",
    .run = run_mktemp,
    .namesake_options = "directory dry-run quiet suffix tmpdir help version",
    .folder_operands = template_in_folder};

}  // namespace zfa::cli
