// SPDX-License-Identifier: MIT
// zfa raw HEX...: sends the bytes as they stand, closes the request channel, and prints every
// reply in hex and decoded, then how the helper ended. Closing the request channel first means
// that a frame announcing more payload than was sent ends the helper at once instead of after
// its 10-second limit.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "args.h"
#include "commands.h"
#include "decode.h"
#include "diagnostics.h"

namespace zfa::cli {
namespace {

constexpr char kRawDetails[] =
    "Sends the bytes written in hex (spaces allowed, also inside one argument) to the helper\n"
    "as they stand, then closes the request channel. Prints each request frame and each reply\n"
    "in hex and decoded, and the helper's exit status.\n\n"
    "Example, a status query of \"/\" (little-endian host):\n"
    "  zfa raw 05000000 07000000 01000000 2f\n\n"
    "Exit status: 0 when the helper ended with status 0, 1 otherwise, 2 for bad usage.\n";

constexpr size_t kHexShown = 4096;
constexpr size_t kHexRow = 16;

bool parse_hex(const std::vector<std::string>& words, std::string& out) {
  int high = -1;
  for (const auto& word : words) {
    for (const char* p = word.c_str(); *p != '\0'; ++p) {
      if (std::isspace(static_cast<unsigned char>(*p))) continue;
      if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
      const char digit[2] = {*p, '\0'};
      int v = static_cast<int>(std::strtol(digit, nullptr, 16));
      if (high < 0) {
        high = v;
      } else {
        out += static_cast<char>(high << 4 | v);
        high = -1;
      }
    }
  }
  return high < 0;
}

// Prints the frames of `bytes` one by one: hex, then the decoded line.
void print_frames(const char* label, Direction direction, std::string_view bytes) {
  while (!bytes.empty()) {
    size_t size = bytes.size();
    if (size >= kHeaderSize) {
      RequestHeader h;
      std::memcpy(&h, bytes.data(), sizeof h);
      size = std::min(size, kHeaderSize + size_t{h.length});
    }
    std::string_view frame = bytes.substr(0, size);
    std::printf("%s %zu bytes\n", label, frame.size());
    for (size_t row = 0; row < frame.size() && row < kHexShown; row += kHexRow) {
      std::printf("  %04zx  %s\n", row, hex(frame.substr(row, kHexRow)).c_str());
    }
    if (frame.size() > kHexShown) std::printf("  ...\n");
    std::printf("  %s", describe(direction, frame).c_str());
    bytes.remove_prefix(size);
  }
}

int run_raw(Session& session, const Command& command, const Args& args) {
  Helper& helper = *session.helper;
  std::string bytes;
  if (args.operands.empty()) return usage_error(command, "missing operand");
  if (!parse_hex(args.operands, bytes)) {
    return usage_error(command, "not an even number of hex digits");
  }
  print_frames("request", Direction::request, bytes);
  try {
    helper.send_bytes(bytes);
  } catch (const ChannelError&) {
    std::printf("(the helper stopped reading before it had taken every byte)\n");
  }
  helper.close_requests();

  // Read until the helper has ended and its reply channel is drained.
  std::string replies;
  std::optional<ExitStatus> status;
  while (!status) {
    replies += helper.unread_bytes();
    status = helper.wait_for(std::chrono::milliseconds(0));
  }
  replies += helper.unread_bytes();
  print_frames("reply", Direction::reply, replies);
  std::printf("helper: %s\n", status->describe().c_str());
  return status->exited && status->code == 0 ? 0 : 1;
}

}  // namespace

const Command raw_command = {.name = "raw",
                             .usage = "HEX...",
                             .summary = "Send hand-written frames and print the replies decoded.",
                             .details = kRawDetails,
                             .usage_status = 2,
                             .run = run_raw,
                             .folder_operands = no_file_operands};

}  // namespace zfa::cli
