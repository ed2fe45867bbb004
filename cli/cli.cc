// SPDX-License-Identifier: MIT
#include "cli.h"

#include <errno.h>
#include <langinfo.h>
#include <regex.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "args.h"
#include "diagnostics.h"
#include "progress_line.h"
#include "quote.h"

namespace zfa::cli {

namespace {

// Above 255, so it can never equal a short option's character, which the parser compares as an
// unsigned char. The help column also leaves the letter out for such keys.
constexpr int kHelpKey = 299;
constexpr OptionSpec kHelpOption{kHelpKey, "help", nullptr, "display this help and exit"};

}  // namespace

// The words into options and operands, without looking at the options' arguments.
int parse_words(const Command& c, std::span<const std::string> words, Args& args,
                bool stop_at_operand);

// Fills one line greedily and prints it when the next word would pass the width. A single word
// longer than the remaining width is not split; it stands whole on its own line and overruns.
void print_entry(const std::string& left, std::string_view text, size_t column) {
  constexpr size_t kWidth = 80;
  std::string line = left;
  // At least two blanks must separate the columns. With column 28, a left part of 26 characters
  // shares its line with the text, while one of 27 is printed alone and the text starts below it.
  if (line.size() + 2 > column) {
    std::printf("%s\n", line.c_str());
    line.clear();
  }
  line.resize(column, ' ');
  bool fresh = true;
  while (!text.empty()) {
    size_t end = text.find(' ');
    std::string_view word = text.substr(0, end);
    // `fresh` means no word has been put on this line yet. Without it, an overlong word would
    // print a blank padded line first, and each line would start one column too far right.
    if (!fresh && line.size() + 1 + word.size() > kWidth) {
      std::printf("%s\n", line.c_str());
      line.assign(column, ' ');
      fresh = true;
    }
    if (!fresh) line += ' ';
    line += word;
    fresh = false;
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  std::printf("%s\n", line.c_str());
}

namespace {

// Both forms put the long name in the same column: "  -x, --" and the blank-filled form for keys
// from 256 up are eight characters each.
std::string option_column(const OptionSpec& o) {
  std::string s = o.key < 256 ? std::string("  -") + static_cast<char>(o.key) : "    ";
  if (o.long_name != nullptr) {
    s += std::string(o.key < 256 ? ", --" : "  --") + o.long_name;
    // A leading '[' marks an optional argument. The '=' goes inside the bracket, so "[WHEN]" after
    // "color" is shown as "--color[=WHEN]".
    if (o.argument != nullptr && o.argument[0] == '[') {
      s += std::string("[=") + (o.argument + 1);
    } else if (o.argument != nullptr) {
      s += std::string("=") + o.argument;
    }
  } else if (o.argument != nullptr) {
    s += std::string(" ") + o.argument;
  }
  return s;
}

void print_option(const OptionSpec& o) {
  print_entry(option_column(o), o.help, 28);
}

// The option of `c` (or --help) whose long name is `name`; null: none.
const OptionSpec* long_named(const Command& c, std::string_view name) {
  // The command's own options come first, so a row that defines its own "help" takes precedence
  // over the shared one.
  for (const auto& o : c.options) {
    if (o.long_name != nullptr && o.long_name == name) return &o;
  }
  return name == kHelpOption.long_name ? &kHelpOption : nullptr;
}

// The long names that begin with `name`, in the order `c`'s namesake lists them (when it does
// and one of them matches), else among zfa's options that it does not list.
std::vector<std::string> long_candidates(const Command& c, std::string_view name) {
  std::vector<std::string> listed, found;
  if (c.namesake_options != nullptr) {
    std::istringstream in(c.namesake_options);
    for (std::string word; in >> word;) {
      if (word.starts_with(name)) found.push_back(word);
      listed.push_back(word);
    }
    // Names that zfa lacks stay in the result on purpose: an abbreviation that is ambiguous in the
    // namesake must not quietly pick the one option zfa happens to have.
    if (!found.empty()) return found;
  }
  auto consider = [&](const OptionSpec& o) {
    if (o.long_name == nullptr || !std::string_view(o.long_name).starts_with(name)) return;
    if (std::find(listed.begin(), listed.end(), o.long_name) == listed.end()) {
      found.emplace_back(o.long_name);
    }
  };
  for (const auto& o : c.options)
    consider(o);
  consider(kHelpOption);
  return found;
}

// The long option that `name` names or abbreviates without ambiguity; null after a diagnostic.
// As getopt_long, several names of one option (chmod's --quiet and --silent) are no ambiguity.
const OptionSpec* find_long(const Command& c, std::string_view name, std::string_view word,
                            int& status) {
  // An exact name wins before abbreviations are considered, so an option whose name begins another
  // option's name can still be given.
  if (const OptionSpec* exact = long_named(c, name); exact != nullptr) return exact;
  const std::vector<std::string> matches = long_candidates(c, name);
  const OptionSpec* first = matches.empty() ? nullptr : long_named(c, matches[0]);
  // A candidate zfa does not have resolves to null. One known and one unknown match are therefore
  // ambiguous, while a single unknown match leaves `first` null and ends as an unrecognized
  // option.
  const bool one = !matches.empty() && std::all_of(matches.begin(), matches.end(), [&](auto& m) {
    const OptionSpec* o = long_named(c, m);
    return o == first || (o != nullptr && first != nullptr && o->key == first->key);
  });
  if (one && first != nullptr && first->exact) {
    status = complain(std::string(c.name) + ": you may not abbreviate the --" + first->long_name +
                      " option");
    return nullptr;
  }
  if (one && first != nullptr) return first;
  if (matches.size() < 2) {
    status = usage_error(c, "unrecognized option '" + std::string(word) + "'");
  } else {
    std::string list;
    for (const auto& m : matches)
      list += " '--" + m + "'";
    // The word is cut at '=' so that the message shows the option as typed, without its value.
    status = usage_error(c, "option '" + std::string(word.substr(0, word.find('='))) +
                                "' is ambiguous; possibilities:" + list);
  }
  return nullptr;
}

}  // namespace

// An option's argument outside its choices, in the words of coreutils; -1 when all are fine. An
// argument that begins only one of the choices stands for it, as coreutils takes abbreviations.
int check_choices(const Command& c, Args& args) {
  // Bound by reference because an abbreviated value is replaced in place below.
  for (auto& [key, value] : args.options) {
    for (const auto& o : c.options) {
      if (o.key != key || o.choices == nullptr) continue;
      std::string list, word;
      std::vector<std::string> matches;
      for (std::istringstream in(o.choices); in >> word;) {
        // An exact match discards the prefixes gathered so far, and the next condition then keeps
        // later ones out. With choices "always auto a", the value "a" first gathers two matches
        // and ends with just "a".
        if (word == value) matches = {word};
        if (word.starts_with(value) && !(matches.size() == 1 && matches[0] == value)) {
          matches.push_back(word);
        }
        list += "\n  - " + quote_text(word);
      }
      if (matches.size() == 1) {
        // Stores the full word, so the command that runs has only complete choices to compare
        // with.
        value = matches[0];
        continue;
      }
      // As argmatch ends a coreutils program: the usage message, and status 1 even for ls.
      usage_error(c, std::string(matches.empty() ? "invalid" : "ambiguous") + " argument " +
                         quote_text(value) + " for " + quote_text(std::string("--") + o.long_name) +
                         "\nValid arguments are:" + list);
      return 1;
    }
  }
  return -1;
}

int parse_args(const Command& c, std::span<const std::string> words, Args& args,
               bool stop_at_operand) {
  int status = parse_words(c, words, args, stop_at_operand);
  // Choices are checked only once all words have parsed. A --help later on the line is therefore
  // still honoured after a bad choice, and a parse error is reported ahead of one.
  return status < 0 ? check_choices(c, args) : status;
}

// What coreutils refuses as it reads an option, before it reads the words after it.
bool refused_while_reading(const Command& c, const Args& args) {
  // Zero means that the command has no option limited to one use.
  if (c.single_key == 0) return false;
  size_t given = 0;
  for (const auto& [key, value] : args.options)
    given += key == c.single_key;
  return given > 1;
}

int parse_words(const Command& c, std::span<const std::string> words, Args& args,
                bool stop_at_operand) {
  for (size_t i = 0; i < words.size(); ++i) {
    // Tested before the next word is looked at, so a repeated option is reported ahead of anything
    // wrong in the words that follow it.
    if (refused_while_reading(c, args)) {
      return complain(std::string(c.name) + ": " + c.repeated);
    }
    const std::string& w = words[i];
    // The size test makes "-" and the empty string operands. "--" passes on to the next check,
    // which drops it; here the operand itself is kept with the rest.
    if (stop_at_operand && (w.size() < 2 || w[0] != '-')) {
      args.operands.insert(args.operands.end(), words.begin() + i, words.end());
      break;
    }
    if (w == "--") {
      args.operands.insert(args.operands.end(), words.begin() + i + 1, words.end());
      break;
    }
    if (w.size() < 2 || w[0] != '-') {
      args.operands.push_back(w);
      continue;
    }
    // The command may claim a dash word before it is read as options, long ones included, but
    // never "--" or "-", which are handled above.
    if (c.operand_word != nullptr && c.operand_word(w, args)) {
      if (c.word_option != 0) {
        // Recorded among the options, the word keeps its place in the order in which they were
        // given.
        args.options.emplace_back(c.word_option, w);
      } else {
        args.operands.push_back(w);
      }
      continue;
    }
    if (w[1] == '-') {
      std::string_view body = std::string_view(w).substr(2);
      std::string_view name = body.substr(0, body.find('='));
      int status = 0;
      const OptionSpec* o = find_long(c, name, w, status);
      if (o == nullptr) return status;
      // A shorter name means that an '=' was present, even with nothing after it: "--mode=" has an
      // inline value, the empty string, and does not take the next word.
      bool inline_value = name.size() < body.size();
      if (o->argument == nullptr && inline_value) {
        return usage_error(
            c, std::string("option '--") + o->long_name + "' doesn't allow an argument");
      }
      // Help ends parsing at once, so later words are not examined, but an error in an earlier
      // word has already returned.
      if (o->key == kHelpKey) {
        print_command_help(c);
        return 0;
      }
      const bool optional = o->argument != nullptr && o->argument[0] == '[';
      if (o->argument != nullptr && !inline_value && !optional && i + 1 == words.size()) {
        return usage_error(c, std::string("option '--") + o->long_name + "' requires an argument");
      }
      // For "--mode=755" the value is "755"; for "--mode 755" the next word is consumed, even one
      // that begins with '-'. An optional argument is taken only after '=', otherwise the value is
      // empty.
      std::string value = inline_value ? std::string(body.substr(name.size() + 1))
                          : o->argument != nullptr && !optional ? words[++i]
                                                                : std::string();
      args.options.emplace_back(o->key, std::move(value));
      continue;
    }
    // Walks a cluster of letters. If v takes no argument and m does, "-vm755" records v with an
    // empty value, then m with "755".
    for (size_t j = 1; j < w.size(); ++j) {
      const OptionSpec* o = nullptr;
      for (const auto& candidate : c.options) {
        // The cast keeps bytes above 127 from turning negative where char is signed, so they
        // compare properly with the int key.
        if (candidate.key == static_cast<unsigned char>(w[j])) o = &candidate;
      }
      if (o == nullptr) return usage_error(c, std::string("invalid option -- '") + w[j] + "'");
      if (o->argument == nullptr) {
        args.options.emplace_back(o->key, std::string());
        continue;
      }
      if (j + 1 < w.size()) {
        args.options.emplace_back(o->key, w.substr(j + 1));
      } else if (i + 1 < words.size()) {
        args.options.emplace_back(o->key, words[++i]);
      } else {
        return usage_error(c, std::string("option requires an argument -- '") + w[j] + "'");
      }
      // The argument used up the rest of this word or the next one, so no letters are left to
      // read.
      break;
    }
  }
  return -1;
}

void print_options(const Command& c) {
  for (const auto& o : c.options)
    print_option(o);
  print_option(kHelpOption);
}

void print_command_help(const Command& c) {
  // A command with its own help printer replaces the whole page, including the option list.
  if (c.print_help != nullptr) return c.print_help();
  std::printf("Usage: zfa %s%s%s\n%s\n", c.name, *c.usage != '\0' ? " " : "", c.usage, c.summary);
  std::printf("\nOptions:\n");
  print_options(c);
  // Printed without an added newline, so the text must end with its own. Both `usage` and
  // `details` are dereferenced, so a row uses an empty string, not null, for none.
  if (*c.details != '\0') std::printf("\n%s", c.details);
}

}  // namespace zfa::cli
