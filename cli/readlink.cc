// SPDX-License-Identifier: MIT
// zfa readlink: a symbolic link's content or a canonical name, with readlink's options, messages
// and exit statuses.
#include <cstdio>
#include <string>

#include "args.h"
#include "commands.h"
#include "diagnostics.h"
#include "names.h"
#include "quote.h"
#include "quoting_style.h"

namespace zfa::cli {
namespace {

// readlink's options, read once before any name is looked at.
struct ReadlinkOptions {
  Canonical mode = Canonical::none;  // the last of -f, -e and -m counts
  // As readlink: silent about failures unless -v; the last of -v, -q and -s counts.
  bool verbose = false;
  bool newline = true;
  char end = '\n';
  Quoting quoting = Quoting::literal;
};

ReadlinkOptions readlink_options(const Args& args) {
  ReadlinkOptions o;
  for (const auto& [key, value] : args.options) {
    if (key == 'v') o.verbose = true;
    if (key == 'q' || key == 's') o.verbose = false;
    if (key == 'f') o.mode = Canonical::all_but_last;
    if (key == 'e') o.mode = Canonical::existing;
    if (key == 'm') o.mode = Canonical::missing;
    if (key == 'n') o.newline = false;
    if (key == 'z') o.end = '\0';
  }
  o.quoting = output_quoting(args);
  return o;
}

// What readlink prints for `path`: the link's content, or its canonical name.
DataReply looked_up(Helper& helper, const std::string& path, Canonical mode) {
  if (mode == Canonical::none) return helper.readlink(path);
  DataReply r;
  r.data = canonical_name(helper, path, mode, r.error);
  r.result = r.error != 0 ? -1 : 0;
  return r;
}

int run_readlink(Session& s, const Command& c, const Args& args) {
  if (args.operands.empty()) return usage_error(c, "missing operand");
  ReadlinkOptions o = readlink_options(args);
  if (!o.newline && args.operands.size() > 1) {
    complain("ignoring --no-newline with multiple arguments");
    o.newline = true;
  }
  int status = 0;
  for (const auto& path : args.operands) {
    DataReply r = looked_up(*s.helper, path, o.mode);
    if (r.result < 0) {
      status = 1;
      if (o.verbose) complain(quote(path, false), r.error);
      continue;
    }
    std::fputs(shown(r.data, o.quoting).c_str(), stdout);
    if (o.newline) std::fputc(o.end, stdout);
  }
  return status;
}

constexpr OptionSpec kReadlinkOptions[] = {
    {'f', "canonicalize", nullptr,
     "print FILE's absolute name with every '.', '..' and symbolic link resolved; all but the "
     "last component must exist"},
    {'e', "canonicalize-existing", nullptr, "as -f, but every component must exist"},
    {'m', "canonicalize-missing", nullptr, "as -f, but no component need exist"},
    {'n', "no-newline", nullptr,
     "do not output the newline after the link's content (one FILE only)"},
    {'q', "quiet", nullptr, "report no failures, only the exit status (the default)"},
    {'s', "silent", nullptr, "the same as -q"},
    {'v', "verbose", nullptr, "report failures"},
    {'z', "zero", nullptr, "end each output with a zero byte, not a newline"},
    kLiteralOption,
    kQuotingOption,
};

// The long options of readlink, in the order of its own table.
constexpr const char* kReadlinkNames =
    "canonicalize canonicalize-existing canonicalize-missing no-newline quiet silent verbose zero "
    "help version";
}  // namespace

const Command readlink_command = {
    .name = "readlink",
    .usage = "[OPTION]... FILE...",
    .summary =
        "Print the content of each symbolic link FILE, or with -f, -e or -m its canonical name.",
    .options = kReadlinkOptions,
    .details =
        "A relative FILE is resolved against the working directory. More than 40 symbolic links\n"
        "in one name count as a loop: a failure, except with -m, which keeps the last link's "
        "name.\n",
    .run = run_readlink,
    .namesake_options = kReadlinkNames,
};

}  // namespace zfa::cli
