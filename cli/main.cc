// SPDX-License-Identifier: MIT
// zfa: drives zel-file-access from a shell, one operation per run or many in a batch.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "args.h"
#include "audit.h"
#include "cli.h"
#include "commands.h"
#include "decode.h"
#include "diagnostics.h"
#include "identity.h"
#include "main.h"
#include "quote.h"
#include "started_helpers.h"

#ifndef ZFA_VERSION
#define ZFA_VERSION "unknown"
#endif

namespace zfa::cli {
namespace {

enum ToolOption { kAs = 256, kAudit, kHelper, kNoConfine, kSocket, kTrace, kVersion };

constexpr OptionSpec kToolOptions[] = {
    {kAs, "as", "USER[:GROUP]",
     "run the commands as this effective user and group (names or decimal ids; the group "
     "defaults to the user's login group)"},
    {kAudit, "audit", "FILE",
     "append one JSON line per request to FILE ('-': standard error): the identity, the "
     "command, its paths and numbers, the result"},
    {'b', "batch", "FILE", "run the commands in FILE, as 'zfa batch FILE' does"},
    {kHelper, "helper", "PATH",
     "the helper program to start (default: the one installed with the library)"},
    {kNoConfine, "no-confine", nullptr,
     "start the helper without its confinement (no new privileges, cut capabilities, a "
     "system-call allow-list, an execute rule)"},
    {kSocket, "socket", nullptr, "talk to the helper over one socket instead of two pipes"},
    {kTrace, "trace", nullptr, "print every request and reply, decoded, on standard error"},
    {kVersion, "version", nullptr, "output version information and exit"},
};

// The tool itself, for its own options and messages ("zfa: ...", "Try 'zfa --help'").
void print_tool_help();

constexpr Command kTool = {.name = "",
                           .usage = "[OPTION]... COMMAND [ARG]...",
                           .summary = "Runs file operations through the zel-file-access helper.",
                           .options = kToolOptions,
                           .usage_status = 2,
                           .print_help = print_tool_help};

mode_t current_umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The tool's own options, before the command, read once.
struct ToolOptions {
  bool version = false, socket = false, trace = false, no_confine = false;
  const std::string* as = nullptr;  // USER[:GROUP]
  const std::string* audit = nullptr;
  const std::string* helper = nullptr;
  std::vector<std::string> command;  // its name and words; --batch FILE stands for batch FILE
};

ToolOptions read_tool_options(const Args& global) {
  ToolOptions o;
  o.version = global.has(kVersion);
  o.socket = global.has(kSocket);
  o.no_confine = global.has(kNoConfine);
  o.trace = global.has(kTrace);
  o.as = global.value(kAs);
  o.audit = global.value(kAudit);
  o.helper = global.value(kHelper);
  o.command = global.operands;
  if (const std::string* file = global.value('b'); file != nullptr) {
    o.command.insert(o.command.begin(), {"batch", *file});
  }
  return o;
}

bool own_command(const Command& c) {
  return c.run == batch_command.run || c.run == ping_command.run || c.run == raw_command.run;
}

int run(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  const std::vector<std::string> words(argv + 1, argv + argc);
  Args global;
  if (int rc = parse_args(kTool, words, global, true); rc >= 0) {
    return output_written() || rc != 0 ? rc : 1;
  }
  const ToolOptions tool = read_tool_options(global);
  if (tool.version) {
    std::printf("zfa (zel-file-access) %s\n", ZFA_VERSION);
    return output_written() ? 0 : 1;
  }
  const std::vector<std::string>& rest = tool.command;
  if (rest.empty()) return usage_error(kTool, "missing command");
  const Command* command = command_named(rest[0]);
  if (command == nullptr) return usage_error(kTool, "unknown command " + quote(rest[0]));
  Args args;
  if (int rc = parse_args(*command, std::span(rest).subspan(1), args); rc >= 0) {
    if (output_written() || rc != 0) return rc;
    // Help that could not be written fails as the command fails (ls with 2), but for the tool's
    // own commands, whose failures are 1.
    return own_command(*command) ? 1 : command->usage_status;
  }

  const std::string* as = tool.as;
  std::optional<Identity> identity;
  if (as != nullptr) {
    std::string why;
    if (!(identity = resolve_identity(*as, why))) return usage_error(kTool, why);
  }

  Options options;
  // Every creating request carries its final mode, the user's mask applied here: nothing made
  // needs a later change of mode by a name that another user could swap.
  options.umask = 0;
  // The walks, listings and copies are pipelined: on a processor shared with the helper, taking
  // the replies together (the tool's thread as a batch thread while a pipelined call is in
  // flight) nearly doubles a walk's speed. A shell tool may ask this of its own thread.
  options.batch_scheduling = true;
  // Confined unless told otherwise: a helper taken over by what it parses can do file work only.
  options.confine = !tool.no_confine;
  if (tool.helper != nullptr) options.program = *tool.helper;
  if (tool.socket) options.transport = Transport::socket;
  if (tool.audit != nullptr) options.audit = audit_to(*tool.audit);
  if (open_started_helpers()) options.before_exec = report_started_helper;
  end_helpers_on_signals(options.program.empty() ? default_helper_program() : options.program);
  OwnedHelper helper(Helper::start(options));
  if (tool.trace) {
    helper.set_trace([](Direction direction, std::string_view frame) {
      std::fputs(describe(direction, frame).c_str(), stderr);
      std::fflush(stderr);
    });
  }
  if (identity) {
    Status s = helper.set_identity(identity->uid, identity->gid);
    if (!s.ok()) return complain("cannot switch to " + quote(*as), s.error);
  }
  Session session;
  session.helper = &helper;
  session.options = options;
  session.umask = current_umask();
  int status = command->run(session, *command, args);
  if (!output_written() && status == 0) status = 1;
  return status;
}

// A command whose row stands alone in its own file, among the groups of rows.
std::span<const Command> single(const Command& command) {
  return {&command, 1};
}

}  // namespace

std::span<const Command> commands() {
  static const std::vector<Command> all = [] {
    std::vector<Command> v;
    auto add = [&v](std::span<const Command> rows) { v.insert(v.end(), rows.begin(), rows.end()); };
    // In the order help lists them.
    add(single(stat_command));
    add(single(ln_command));
    add(single(readlink_command));
    add(single(chmod_command));
    add(single(mv_command));
    add(single(mkdir_command));
    add(single(rm_command));
    add(single(rmdir_command));
    add(single(cat_command));
    add(single(put_command));
    add(single(cp_command));
    add(single(truncate_command));
    add(single(ls_command));
    add(single(mktemp_command));
    add(single(realpath_command));
    add(single(chown_command));
    add(single(touch_command));
    add(single(find_command));
    add(single(du_command));
    add(single(batch_command));
    add(single(ping_command));
    add(single(raw_command));
    return v;
  }();
  return all;
}

const Command* command_named(std::string_view name) {
  for (const auto& c : commands()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

namespace {

void print_tool_help() {
  std::printf("Usage: zfa %s\n%s\n\nOptions:\n", kTool.usage, kTool.summary);
  print_options(kTool);
  std::printf("\nCommands:\n");
  for (const auto& c : commands()) {
    print_entry(std::string("  ") + c.name, c.summary, 12);
  }
  std::printf(
      "\nRun 'zfa COMMAND --help' for the options of one command. The commands named after\n"
      "coreutils programs take their options and give their messages and exit statuses.\n"
      "Exit status: as the command's counterpart; 2 for a usage error of zfa itself.\n");
}

}  // namespace

}  // namespace zfa::cli

int main(int argc, char** argv) {
  try {
    return zfa::cli::run(argc, argv);
  } catch (const std::exception& e) {
    zfa::cli::complain(e.what());
    return 1;
  }
}
