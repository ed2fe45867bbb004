// SPDX-License-Identifier: MIT
#include "diagnostics.h"

#include <errno.h>
#include <langinfo.h>
#include <regex.h>
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "args.h"
#include "progress_line.h"

namespace zfa::cli {
namespace {

std::string message_context;

}  // namespace

void set_message_context(std::string context) {
  message_context = std::move(context);
}

int complain(std::string_view message, int error) {
  std::string line = "zfa: " + message_context + std::string(message);
  if (error != 0) line += std::string(": ") + std::strerror(error);
  line += '\n';
  clear_progress_line();
  std::fflush(stdout);  // what was printed before the failure comes first
  std::fputs(line.c_str(), stderr);
  return 1;
}

bool ask(std::string_view question) {
  clear_progress_line();
  std::fflush(stdout);
  const std::string line = "zfa: " + message_context + std::string(question) + " ";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::string answer;
  int c = 0;
  while ((c = std::getchar()) != EOF && c != '\n')
    answer += static_cast<char>(c);
  if (answer.empty()) return false;
  regex_t yes;
  if (regcomp(&yes, nl_langinfo(YESEXPR), REG_EXTENDED | REG_NOSUB) != 0) {
    return answer[0] == 'y' || answer[0] == 'Y';
  }
  const bool matched = regexec(&yes, answer.c_str(), 0, nullptr, 0) == 0;
  regfree(&yes);
  return matched;
}

int usage_error(const Command& c, std::string_view message) {
  const std::string name = c.name;
  complain(name.empty() ? std::string(message) : name + ": " + std::string(message));
  std::fprintf(stderr, "Try 'zfa%s%s --help' for more information.\n", name.empty() ? "" : " ",
               c.name);
  return c.usage_status;
}

bool output_written() {
  static bool broken = false;  // said once; the rest of the output goes the same way
  if (broken) return false;
  errno = 0;
  bool flushed = std::fflush(stdout) == 0;
  if (flushed && !std::ferror(stdout)) return true;
  int error = flushed ? 0 : errno;
  std::clearerr(stdout);
  broken = true;
  write_failed(error);
  return false;
}

void write_failed(int error) {
  // A write of the library's own (cat's spliced data) keeps SIGPIPE off: the signal that a
  // write of zfa's own would have raised is raised here. Ignored, it leaves the message.
  struct sigaction now {};
  if (error == EPIPE && sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)
    ::raise(SIGPIPE);
  complain("write error", error);
}

}  // namespace zfa::cli
