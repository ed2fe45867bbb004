// SPDX-License-Identifier: MIT
// zfa mktemp: a file (or with -d a directory) under a fresh name made from a template, as
// mktemp makes it: three or more X's before an optional suffix, -p/--tmpdir and -t with TMPDIR as
// mktemp reads it (a shell tool follows its user's environment), -u and -q.
#include <errno.h>
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "cli.h"
#include "modes.h"
#include "quote.h"

namespace zfa::cli {
namespace {

constexpr int kSuffix = 500;
constexpr int kTmpdir = 501;  // --tmpdir[=DIR]; -p DIR

// The directory that -p, --tmpdir and -t place the template in, as mktemp chooses it: the last
// of -p DIR and --tmpdir[=DIR] counts, a bare --tmpdir as an empty DIR.
std::string template_directory(const Args& args, bool t_option) {
  const char* env = std::getenv("TMPDIR");
  const std::string* given = nullptr;
  for (const auto& [key, value] : args.options) {
    if (key == 'p' || key == kTmpdir) given = &value;
  }
  if (t_option && env != nullptr && *env != '\0') return env;
  if (given != nullptr && !given->empty()) return *given;
  return env != nullptr && *env != '\0' ? env : "/tmp";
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
  uint16_t mode = 0600;
  const std::string* mode_text = args.value('m');
  if (mode_text != nullptr && !parse_mode(*mode_text, mode)) {
    return usage_error(c, "invalid mode " + quote_text(*mode_text));
  }
  if (args.operands.size() > 1) return usage_error(c, "too many templates");
  const bool t_option = args.has('t');
  const bool in_directory = args.has('p') || args.has(kTmpdir) || t_option || args.operands.empty();
  std::string name = args.operands.empty() ? "tmp.XXXXXXXXXX" : args.operands[0];
  std::string suffix;
  if (const std::string* given = args.value(kSuffix); given != nullptr) {
    if (!name.ends_with('X')) {
      return complain("mktemp: with --suffix, template " + quote_text(name) + " must end in X");
    }
    suffix = *given;
  } else if (const size_t last = name.rfind('X'); last != std::string::npos) {
    suffix = name.substr(last + 1);
    name.resize(last + 1);
  } else {
    suffix = name;
    name.clear();
  }
  if (suffix.find('/') != std::string::npos) {
    return complain("mktemp: invalid suffix " + quote_text(suffix) +
                    ", contains directory separator");
  }
  const size_t xs = name.size() - (name.find_last_not_of('X') + 1);
  const std::string full = name + suffix;
  if (xs < 3) return complain("mktemp: too few X's in template " + quote_text(full));
  if (in_directory) {
    if (t_option && full.find('/') != std::string::npos) {
      return complain("mktemp: invalid template, " + quote_text(full) +
                      ", contains directory separator");
    }
    if (!t_option && full.starts_with('/')) {
      return complain("mktemp: invalid template, " + quote_text(full) +
                      "; with --tmpdir, it may not be absolute");
    }
    name = inside(template_directory(args, t_option), name);
  }
  const size_t at = name.size() - xs;
  const bool directory = args.has('d'), dry_run = args.has('u');
  int error = 0;
  // The helper makes files with the mode it is given: without -m, the umask takes its bits, as
  // it does from mktemp's 0600 and 0700.
  if (mode_text == nullptr) mode = static_cast<uint16_t>((directory ? 0700 : 0600) & ~s.umask);
  const std::string made = make(*s.helper, name + suffix, at, xs, directory, dry_run, mode, error);
  if (made.empty()) {
    if (args.has('q')) return 1;
    return complain(std::string(directory ? "failed to create directory via template "
                                          : "failed to create file via template ") +
                        quote_text(name + suffix),
                    error);
  }
  std::printf("%s\n", made.c_str());
  if (!output_written()) {
    // Nobody can know its name.
    if (!dry_run) directory ? s.helper->rmdir(made) : s.helper->unlink(made);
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

constexpr Command kMktempCommands[] = {
    {"mktemp", "[OPTION]... [TEMPLATE]",
     "Create a file or directory named after TEMPLATE, its last run of X's (three or more) made "
     "unique, and print its name; no TEMPLATE: tmp.XXXXXXXXXX in $TMPDIR or /tmp.",
     kMktempOptions, "A file is created exclusively, never through a symbolic link.\n", 1,
     run_mktemp, "directory dry-run quiet suffix tmpdir help version", nullptr, 0, nullptr,
     template_in_folder},
};

}  // namespace

std::span<const Command> mktemp_commands() {
  return kMktempCommands;
}

}  // namespace zfa::cli
