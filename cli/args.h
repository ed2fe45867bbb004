// SPDX-License-Identifier: MIT
// The shape of a command's row (its options, help and what is particular to its words), the
// words a command is given once they are parsed, and the session a command runs in.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
  // Help of its own in place of the usual form (the tool's, which lists the commands).
  void (*print_help)() = nullptr;
};

// The folder_operands of a command whose operands name no file.
void no_file_operands(const std::string& dir, Args& args);

}  // namespace zfa::cli
