// zfa: drives zel-file-access from a shell, one operation per run.
#include <getopt.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "decode.h"
#include "raw.h"

namespace zfa::cli {
namespace {

int run_ping(Helper& helper, int argc, char** argv);

constexpr Subcommand kBuiltin[] = {
    {"ping", "", "send an echo and print the round-trip time", run_ping},
    {"raw", kRawUsage, "send hand-written frames and print the replies decoded", run_raw},
};

std::vector<std::span<const Subcommand>> groups() {
  return {std::span<const Subcommand>(kBuiltin), path_commands(), file_commands()};
}

const Subcommand* find(std::string_view name) {
  for (auto group : groups()) {
    for (const auto& c : group) {
      if (name == c.name) return &c;
    }
  }
  return nullptr;
}

void print_help() {
  std::printf(
      "Usage: zfa [OPTION]... COMMAND [ARG]...\n"
      "Runs one file operation through the zel-file-access helper.\n\n"
      "Options:\n"
      "  --as USER[:GROUP]  run the operation under this effective user and group\n"
      "                     (names or numbers; the group defaults to the user's own)\n"
      "  --helper PATH      the helper program to start\n"
      "  --socket           talk to the helper over one socket instead of two pipes\n"
      "  --trace            print every request and reply, decoded, on standard error\n"
      "  -h, --help         show this help\n\n"
      "Commands:\n");
  for (auto group : groups()) {
    for (const auto& c : group) {
      std::string head = std::string(c.name) + (*c.usage ? " " : "") + c.usage;
      std::printf("  %-28s %s\n", head.c_str(), c.summary);
    }
  }
  std::printf(
      "\nRun 'zfa COMMAND --help' for the options of one command.\n"
      "Exit status: 0 on success, 1 when the operation failed, 2 for bad usage.\n");
}

// The helper beside this program (build tree) or in the libexec folder beside its bin folder.
std::string locate_helper() {
  if (const char* env = std::getenv("ZFA_HELPER"); env != nullptr && *env != '\0') return env;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir.erase(dir.rfind('/'));
    for (const char* rel : {"/zel-file-access", "/../libexec/zel-file-access"}) {
      std::string candidate = dir + rel;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return default_helper_program();
}

bool parse_id(const std::string& text, bool is_group, uint32_t& id, gid_t* primary) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (!text.empty() && *end == '\0') {
    id = static_cast<uint32_t>(v);
    if (primary != nullptr) {
      const passwd* pw = getpwuid(id);
      *primary = pw != nullptr ? pw->pw_gid : 0;
    }
    return true;
  }
  if (is_group) {
    const group* gr = getgrnam(text.c_str());
    if (gr == nullptr) return false;
    id = gr->gr_gid;
    return true;
  }
  const passwd* pw = getpwnam(text.c_str());
  if (pw == nullptr) return false;
  id = pw->pw_uid;
  if (primary != nullptr) *primary = pw->pw_gid;
  return true;
}

// "USER[:GROUP]" to ids; the group defaults to the user's primary group.
bool parse_identity(const std::string& wanted, uint32_t& uid, uint32_t& gid) {
  auto colon = wanted.find(':');
  gid_t primary = 0;
  if (!parse_id(wanted.substr(0, colon), false, uid, &primary)) return false;
  gid = primary;
  if (colon == std::string::npos || colon + 1 == wanted.size()) return true;
  return parse_id(wanted.substr(colon + 1), true, gid, nullptr);
}

int run_ping(Helper& helper, int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf(
        "Usage: zfa ping\n"
        "Starts the helper, sends echo requests and prints the time to the first reply (the\n"
        "helper's start-up included), the best round trip of ten, and the helper's exit status.\n");
    return 0;
  }
  if (argc != 1) return usage_error("ping takes no arguments");
  using Clock = std::chrono::steady_clock;
  auto micros = [](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
  };
  // The first echo also waits for the helper to start; the later ones are plain round trips.
  auto t0 = Clock::now();
  helper.echo();
  double first = micros(Clock::now() - t0);
  double best = 0;
  for (int i = 0; i < 10; ++i) {
    auto t = Clock::now();
    helper.echo();
    double us = micros(Clock::now() - t);
    if (i == 0 || us < best) best = us;
  }
  ExitStatus status = helper.wait();
  std::printf("first echo reply after %.1f us (start-up included)\n", first);
  std::printf("echo round trip %.1f us (best of 10)\n", best);
  std::printf("helper ended with %s\n", status.describe().c_str());
  return status.exited && status.code == 0 ? 0 : 1;
}

int run(int argc, char** argv) {
  static const option kOptions[] = {
      {"as", required_argument, nullptr, 'a'}, {"helper", required_argument, nullptr, 'H'},
      {"socket", no_argument, nullptr, 's'},   {"trace", no_argument, nullptr, 't'},
      {"help", no_argument, nullptr, 'h'},     {nullptr, 0, nullptr, 0},
  };
  Options options;
  std::string identity;
  bool trace = false;
  // '+' stops at the first operand: the subcommand's own options follow it.
  for (int c; (c = getopt_long(argc, argv, "+h", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'a':
        identity = optarg;
        break;
      case 'H':
        options.program = optarg;
        break;
      case 's':
        options.transport = Transport::socket;
        break;
      case 't':
        trace = true;
        break;
      case 'h':
        print_help();
        return 0;
      default:
        return usage_error("unknown option");
    }
  }
  if (optind >= argc) return usage_error("missing command");
  const Subcommand* command = find(argv[optind]);
  if (command == nullptr) return usage_error(std::string("unknown command '") + argv[optind] + "'");

  uint32_t uid = 0, gid = 0;
  if (!identity.empty() && !parse_identity(identity, uid, gid)) {
    return usage_error("unknown user or group '" + identity + "'");
  }
  if (options.program.empty()) options.program = locate_helper();

  Helper helper = Helper::start(options);
  if (trace) {
    helper.set_trace([](Direction direction, std::string_view frame) {
      std::fputs(describe(direction, frame).c_str(), stderr);
      std::fflush(stderr);
    });
  }
  if (!identity.empty()) {
    Status s = helper.set_identity(uid, gid);
    if (!s.ok()) return report_failure("cannot switch to", identity, s.error);
  }
  int sub_argc = argc - optind;
  char** sub_argv = argv + optind;
  optind = 0;  // let the subcommand parse its own options from the start
  return command->run(helper, sub_argc, sub_argv);
}

}  // namespace
}  // namespace zfa::cli

int main(int argc, char** argv) {
  try {
    return zfa::cli::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zfa: %s\n", e.what());
    return 1;
  }
}
