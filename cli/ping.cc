// SPDX-License-Identifier: MIT
// zfa ping: the helper's start-up and round-trip times, over echo requests.
#include <chrono>
#include <cstdio>

#include "args.h"
#include "commands.h"
#include "diagnostics.h"
#include "quote.h"

namespace zfa::cli {
namespace {

int run_ping(Session& session, const Command& command, const Args& args) {
  if (!args.operands.empty())
    return usage_error(command, "extra operand " + quote(args.operands[0]));
  using Clock = std::chrono::steady_clock;
  auto micros = [](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
  };
  Helper& helper = *session.helper;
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

constexpr char kPingDetails[] =
    "Prints the time to the first reply (the helper's start-up included), the best round trip\n"
    "of ten, and the helper's exit status.\n";

}  // namespace

const Command ping_command = {.name = "ping",
                              .usage = "",
                              .summary = "Send echo requests and print the round-trip times.",
                              .details = kPingDetails,
                              .usage_status = 2,
                              .run = run_ping,
                              .folder_operands = no_file_operands};

}  // namespace zfa::cli
