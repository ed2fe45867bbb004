// SPDX-License-Identifier: MIT
// Shared pieces of the zfa command-line tool: the table of subcommands, the one option parser,
// the one diagnostic form and the quoting of names.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zfa/client.h"

namespace zfa::cli {

// One option of a subcommand. `key` is the short letter, or a number from 256 up for an option
// that has only a long name. `argument` names the option's argument in help; null: none.
struct OptionSpec {
  int key;
  const char* long_name;  // null: no long form
  const char* argument;   // "[WORD]": an optional argument, given only as --name=WORD
  const char* help;
  const char* choices = nullptr;  // the words the argument may be, blank-separated; null: any
  bool exact = false;             // the long name may not be abbreviated
  bool names_file = false;        // the argument is a file's name, read as the operands are
};

// `option`, its argument the name of a file: after a batch's 'cd DIR' a relative one is DIR/NAME.
constexpr OptionSpec file_option(OptionSpec option) {
  option.names_file = true;
  return option;
}

// A subcommand's words after parsing: the options in the order given, then the operands.
struct Args {
  std::vector<std::pair<int, std::string>> options;
  std::vector<std::string> operands;

  bool has(int key) const;
  // The last value given to the option; null when it was not given.
  const std::string* value(int key) const;
  // Which of `keys` was given last, or 0 when none was: of options that contradict each other,
  // the last counts.
  int last_of(std::initializer_list<int> keys) const;
};

struct Command;

// What a subcommand works with: the helper, under the identity in force (which the library
// keeps: identity_in_force), and the tool's state.
struct Session {
  Helper* helper = nullptr;
  // How the helper was started, for one that a command must start afresh.
  Options options;
  mode_t umask = 022;
  bool stdin_taken = false;  // a batch is being read from standard input
};

// The effective ids that the session's helper runs under, as its replies confirmed them. Throws
// std::runtime_error when they are not known: its conversation has failed.
Identity identity_in_force(const Session& s);
// Whether those are zfa's own ids, the helper's start identity (no --as, or one naming them).
bool at_start_identity(const Session& s);

using RunFn = int (*)(Session& session, const Command& command, const Args& args);

struct Command {
  const char* name;
  const char* usage;    // what follows the name on the usage line
  const char* summary;  // one sentence
  std::span<const OptionSpec> options = {};
  const char* details = "";  // further help text, ending in a newline
  int usage_status = 1;      // exit status of a usage error, as the coreutils counterpart's
  RunFn run = nullptr;
  // The long options of the coreutils program of this name, blank-separated, in the order of
  // its own option table; null: not given. An abbreviation is read among these first, as that
  // program reads it (one that is unique there is no ambiguity with an option of zfa's own, and
  // an ambiguity lists them in that order); zfa's own options are tried only when none matches.
  const char* namesake_options = nullptr;
  // A word that begins with '-' and is an operand all the same (find's expression, chmod's -w),
  // given what was read before it; null: none is.
  bool (*operand_word)(std::string_view word, const Args& so_far) = nullptr;
  // Such a word kept among the options under this key instead, the whole word its value (chmod's
  // -w is an option whose argument is the rest of its word); 0: it is an operand.
  int word_option = 0;
  // An option whose second use is refused before the word after it is read, in these words
  // after "zfa: CMD: " (mv's, cp's and ln's -t); 0: none.
  int single_key = 0;
  const char* repeated = nullptr;
  // For batch's `cd DIR`: puts the operands that name files in DIR, each with in_folder();
  // null: every operand names one.
  void (*folder_operands)(const std::string& dir, Args& args) = nullptr;
};

// The folder_operands of a command whose operands name no file.
void no_file_operands(const std::string& dir, Args& args);

// Every subcommand, in the order help lists them.
std::span<const Command> commands();
const Command* command_named(std::string_view name);

// The option parser of every subcommand. Options may stand anywhere before "--"; "-" is an
// operand. Returns -1 when the command should run, 0 after printing --help, else the usage
// status after printing the usage error.
// With `stop_at_operand`, the first operand and everything after it are operands.
int parse_args(const Command& command, std::span<const std::string> words, Args& args,
               bool stop_at_operand = false);
void print_command_help(const Command& command);
void print_options(const Command& command);  // its options and --help, explained
void print_tool_help();
// "left" then `text` from `column` on, wrapped at 80 columns.
void print_entry(const std::string& left, std::string_view text, size_t column);

// How many helpers a walk that only reads (find, du, ls -R) enters directories with: one per
// processor this process may run on, at most four; one where it may run on one processor only,
// where more helpers would only take turns with it.
unsigned walk_helpers();

// Diagnostics. Every message is "zfa: " + context + message; the context is empty, or
// "FILE:LINE: " while a batch runs.
void set_message_context(std::string context);
// "zfa: <message>[: <strerror(error)>]"; returns 1.
int complain(std::string_view message, int error = 0);
// "zfa: <question> " (a question ends in '?') on standard error, then a line from standard
// input: true when it begins with a yes in the locale's words (y or Y in the C locale), false
// for anything else and at the input's end.
bool ask(std::string_view question);
// "zfa: CMD: <message>" then "Try 'zfa CMD --help' for more information."; returns the
// command's usage status.
int usage_error(const Command& command, std::string_view message);
// Flushes standard output; on failure says "write error" and returns false.
bool output_written();
// Standard output failed with `error`: a reader that went away (EPIPE) ends zfa by SIGPIPE, as
// it ends cat, unless the signal is ignored; otherwise, and then, "write error".
void write_failed(int error);

}  // namespace zfa::cli
