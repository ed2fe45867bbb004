// SPDX-License-Identifier: MIT
// zfa batch: many commands, one per line, through one helper.
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "args.h"
#include "cli.h"
#include "commands.h"
#include "diagnostics.h"
#include "identity.h"
#include "main.h"
#include "names.h"
#include "quote.h"

namespace zfa::cli {
namespace {

constexpr char kBatchDetails[] =
    "Each line holds one command and its arguments as on the command line after 'zfa', or\n"
    "'as USER[:GROUP]', which runs the lines after it under that user and group. Words are\n"
    "split as a shell splits them: '...' and \"...\" quote, a backslash escapes the next\n"
    "character, and # begins a comment. A line that starts with - may fail and the batch goes\n"
    "on; any other failure ends the batch, and its message names the line. The exit status is\n"
    "that of the line that ended the batch, else 0.\n"
    "'cd DIR' makes the later relative names DIR/NAME, exactly as if written so; the folder is\n"
    "not held, so a name there is looked up anew by each line. 'cd' alone goes back.\n";

// Splits one line into words as a shell would: blanks separate, '...' and "..." quote, a
// backslash escapes the next character, and # at the start of a word begins a comment. False
// with the reason in `why` for an unterminated quote.
bool split_words(const std::string& line, std::vector<std::string>& words, std::string& why) {
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      // The string was moved from, so it must be cleared before it collects the next word.
      word.clear();
      in_word = false;
      continue;
    }
    if (c == '#' && !in_word) break;
    // Set before the quotes are looked at, so that '' counts as a word, an empty one.
    in_word = true;
    if (c == '\\') {
      if (i + 1 < line.size()) word += line[++i];
      continue;
    }
    if (c == '\'') {
      size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) {
        why = "unterminated quote (')";
        return false;
      }
      word += line.substr(i + 1, end - i - 1);
      // Leaves `i` on the closing quote; the outer loop's ++i then steps past it.
      i = end;
      continue;
    }
    if (c == '"') {
      for (++i;; ++i) {
        if (i >= line.size()) {
          why = "unterminated quote (\")";
          return false;
        }
        if (line[i] == '"') break;
        // Inside double quotes a backslash escapes only these four characters; before another one
        // it stays, so "a\n" keeps both the backslash and the n.
        if (line[i] == '\\' && i + 1 < line.size() && std::strchr("\"\\$`", line[i + 1])) ++i;
        word += line[i];
      }
      continue;
    }
    word += c;
  }
  if (in_word) words.push_back(std::move(word));
  return true;
}

bool names_file(const Command& c, int key) {
  for (const auto& o : c.options)
    if (o.key == key) return o.names_file;
  return false;
}

// The names of a line after 'cd DIR': each relative one as DIR/NAME, as if written so, the
// arguments of options that name files with them. Words that name no file (chmod's MODE,
// find's expression) are left as they are; the command's row says which those are.
void place_in_folder(const std::string& dir, const Command& c, Args& args) {
  if (dir.empty()) return;
  for (auto& [key, value] : args.options)
    if (names_file(c, key)) in_folder(dir, value);
  if (c.folder_operands != nullptr) return c.folder_operands(dir, args);
  for (auto& name : args.operands)
    in_folder(dir, name);
}

// `cd DIR`: where the later relative names are; checked to be a directory now, not held.
int change_folder(Session& s, const std::vector<std::string>& words, std::string& dir) {
  if (words.size() > 2) return complain("cd: too many arguments");
  if (words.size() == 1) {
    dir.clear();
    return 0;
  }
  std::string next = words[1];
  // A relative folder builds on the one before: 'cd a' and then 'cd b' gives a/b. The texts are
  // just joined, so '..' is kept as written.
  if (!next.empty() && next[0] != '/' && !dir.empty()) next = inside(dir, next);
  StatReply st = s.helper->stat(next.empty() ? "" : next);
  if (st.result != 0 || !S_ISDIR(st.st.st_mode)) {
    return complain("cd: " + quote(words[1], false), st.result != 0 ? st.error : ENOTDIR);
  }
  // Set only after the check, so a failed 'cd' on a line that may fail leaves the earlier folder
  // in force.
  dir = next;
  return 0;
}

// One line's work; its exit status.
int run_line(Session& s, std::vector<std::string>& words, std::string& dir) {
  if (words[0] == "cd") return change_folder(s, words, dir);
  if (words[0] == "as") {
    if (words.size() != 2) return complain("as: expects one USER[:GROUP]");
    std::string why;
    const std::optional<Identity> id = resolve_identity(words[1], why);
    if (!id) return complain("as: " + why);
    Status r = s.helper->set_identity(id->uid, id->gid);
    if (!r.ok()) return complain("cannot switch to " + quote(words[1]), r.error);
    return 0;
  }
  const Command* command = command_named(words[0]);
  if (command == nullptr || command->run == batch_command.run) {
    return complain("unknown command " + quote(words[0]));
  }
  Args args;
  int status = parse_args(*command, std::span(words).subspan(1), args);
  place_in_folder(dir, *command, args);
  if (status < 0) status = command->run(s, *command, args);
  if (!output_written() && status == 0) status = 1;
  return status;
}

int run_batch(Session& s, const Command& c, const Args& args) {
  if (args.operands.size() > 1) return usage_error(c, "extra operand " + quote(args.operands[1]));
  const std::string file = args.operands.empty() ? "-" : args.operands[0];
  FILE* in = stdin;
  // Closes only a file opened here; standard input is left open.
  std::unique_ptr<FILE, int (*)(FILE*)> owned(nullptr, std::fclose);
  if (file != "-") {
    owned.reset(std::fopen(file.c_str(), "re"));
    if (!owned) return complain(quote(file, false), errno);
    in = owned.get();
  } else {
    s.stdin_taken = true;
  }
  const std::string name = file == "-" ? "standard input" : quote(file, false);
  std::string line, dir;
  int status = 0;
  for (unsigned number = 1;; ++number) {
    line.clear();
    int ch;
    while ((ch = std::fgetc(in)) != EOF && ch != '\n')
      line += static_cast<char>(ch);
    // A last line without a newline still runs; the batch is over only when nothing was read
    // before the end.
    if (ch == EOF && line.empty()) break;
    // Prefixes this line's messages, for example with "standard input:3: ". Blank and comment
    // lines are counted too.
    set_message_context(name + ":" + std::to_string(number) + ": ");
    size_t start = line.find_first_not_of(" \t");
    const bool may_fail = start != std::string::npos && line[start] == '-';
    // Drops the '-' with the blanks before it, so "  -rm x" is split as "rm x".
    if (may_fail) line.erase(0, start + 1);
    std::vector<std::string> words;
    std::string why;
    int rc = split_words(line, words, why) ? 0 : complain(why);
    if (rc == 0 && !words.empty()) rc = run_line(s, words, dir);
    set_message_context("");
    if (rc != 0 && !may_fail) {
      status = rc;
      break;
    }
  }
  // fgetc returns EOF for a read error as well as at the end, and only ferror tells them apart.
  if (status == 0 && std::ferror(in)) status = complain(name, EIO);
  return status;
}

}  // namespace

const Command batch_command = {.name = "batch",
                               .usage = "[FILE]",
                               .summary = "Run many commands through one helper, one per line.",
                               .details = kBatchDetails,
                               .usage_status = 2,
                               .run = run_batch};

}  // namespace zfa::cli
