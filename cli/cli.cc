#include "cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zfa::cli {

int report_failure(std::string_view what, std::string_view path, int error) {
  std::fprintf(stderr, "zfa: %.*s '%.*s': %s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(path.size()), path.data(), std::strerror(error));
  return 1;
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "zfa: %s\nTry 'zfa --help' for more information.\n", message.c_str());
  return 2;
}

bool parse_mode(const char* text, uint16_t& mode) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 8);
  if (end == text || *end != '\0' || v > 07777) return false;
  mode = static_cast<uint16_t>(v);
  return true;
}

}  // namespace zfa::cli
