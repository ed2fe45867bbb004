// SPDX-License-Identifier: MIT
#include "batch.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "identity.h"

namespace zfa::cli {

const char kBatchDetails[] =
    "Each line holds one command and its arguments as on the command line after 'zfa', or\n"
    "'as USER[:GROUP]', which runs the lines after it under that user and group. Words are\n"
    "split as a shell splits them: '...' and \"...\" quote, a backslash escapes the next\n"
    "character, and # begins a comment. A line that starts with - may fail and the batch goes\n"
    "on; any other failure ends the batch, and its message names the line. The exit status is\n"
    "that of the line that ended the batch, else 0.\n";

bool split_words(const std::string& line, std::vector<std::string>& words, std::string& why) {
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    if (c == '#' && !in_word) break;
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

namespace {

// One line's work; its exit status.
int run_line(Session& s, std::vector<std::string>& words) {
  if (words[0] == "as") {
    if (words.size() != 2) return complain("as: expects one USER[:GROUP]");
    Identity id;
    std::string why;
    if (!resolve_identity(words[1], id, why)) return complain("as: " + why);
    Status r = s.helper->set_identity(id.uid, id.gid);
    if (!r.ok()) return complain("cannot switch to " + quote(words[1]), r.error);
    s.uid = id.uid;
    s.gid = id.gid;
    return 0;
  }
  const Command* command = find_command(words[0]);
  if (command == nullptr || std::strcmp(command->name, "batch") == 0) {
    return complain("unknown command " + quote(words[0]));
  }
  Args args;
  int status = parse_args(*command, std::span(words).subspan(1), args);
  if (status < 0) status = command->run(s, *command, args);
  if (!output_written() && status == 0) status = 1;
  return status;
}

}  // namespace

int run_batch(Session& s, const Command& c, const Args& args) {
  if (args.operands.size() > 1) return usage_error(c, "extra operand " + quote(args.operands[1]));
  const std::string file = args.operands.empty() ? "-" : args.operands[0];
  FILE* in = stdin;
  std::unique_ptr<FILE, int (*)(FILE*)> owned(nullptr, std::fclose);
  if (file != "-") {
    owned.reset(std::fopen(file.c_str(), "re"));
    if (!owned) return complain(quote(file, false), errno);
    in = owned.get();
  } else {
    s.stdin_taken = true;
  }
  const std::string name = file == "-" ? "standard input" : quote(file, false);
  std::string line;
  int status = 0;
  for (unsigned number = 1;; ++number) {
    line.clear();
    int ch;
    while ((ch = std::fgetc(in)) != EOF && ch != '\n')
      line += static_cast<char>(ch);
    if (ch == EOF && line.empty()) break;
    set_message_context(name + ":" + std::to_string(number) + ": ");
    size_t start = line.find_first_not_of(" \t");
    const bool may_fail = start != std::string::npos && line[start] == '-';
    if (may_fail) line.erase(0, start + 1);
    std::vector<std::string> words;
    std::string why;
    int rc = split_words(line, words, why) ? 0 : complain(why);
    if (rc == 0 && !words.empty()) rc = run_line(s, words);
    set_message_context("");
    if (rc != 0 && !may_fail) {
      status = rc;
      break;
    }
  }
  if (status == 0 && std::ferror(in)) status = complain(name, EIO);
  return status;
}

}  // namespace zfa::cli
