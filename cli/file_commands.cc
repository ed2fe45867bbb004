// File subcommands: cat, put, cp, ls, truncate, mktemp.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"

namespace zfa::cli {
namespace {

int run_cat(Helper& helper, int argc, char** argv);
int run_put(Helper& helper, int argc, char** argv);
int run_cp(Helper& helper, int argc, char** argv);
int run_ls(Helper& helper, int argc, char** argv);
int run_truncate(Helper& helper, int argc, char** argv);
int run_mktemp(Helper& helper, int argc, char** argv);

constexpr Subcommand kCommands[] = {
    {"cat", "PATH...", "write files to standard output", run_cat},
    {"put", "PATH [LOCAL]", "write standard input or a local file into PATH", run_put},
    {"cp", "[-m MODE] SRC DST", "copy a file within the helper", run_cp},
    {"ls", "[-a] DIR", "list a directory, sorted, one name per line", run_ls},
    {"truncate", "-s SIZE PATH", "set the length of a file", run_truncate},
    {"mktemp", "[-m MODE] TEMPLATE", "create a uniquely named file and print its name", run_mktemp},
};

constexpr uint64_t kChunk = kTransferLimit;
constexpr uint64_t kProgressThreshold = 64ull << 20;  // smaller transfers show no progress

const Subcommand& command(std::string_view name) {
  for (const auto& c : kCommands) {
    if (name == c.name) return c;
  }
  std::abort();
}

void print_usage(std::string_view name, const char* options) {
  const Subcommand& c = command(name);
  std::printf("Usage: zfa %s %s\n%s.\n%s", c.name, c.usage, c.summary, options);
}

// "zfa: <what> '<path>'<tail>: <message>", as coreutils words its failures; returns 1.
int fail(std::string_view what, std::string_view path, std::string_view tail, int error) {
  std::fprintf(stderr, "zfa: %.*s '%.*s'%.*s: %s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(path.size()), path.data(), static_cast<int>(tail.size()),
               tail.data(), std::strerror(error));
  return 1;
}

// Parses the options shared by every subcommand: --help and the ones in `short_options`.
// Returns the option character, -1 at the end, 'h' for --help, '?' for an unknown option or a
// missing argument (getopt's own message would be headed by the subcommand's name).
int next_option(int argc, char** argv, const char* short_options) {
  static const option kLong[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  opterr = 0;
  return getopt_long(argc, argv, short_options, kLong, nullptr);
}

int bad_option(std::string_view name) {
  return usage_error(std::string(name) + ": invalid option or missing argument");
}

// A progress bar on standard error, for large transfers to or from a terminal user.
class Progress {
 public:
  // total: the expected bytes, or none when unknown.
  Progress(std::optional<uint64_t> total, bool unknown_is_large)
      : total_(total),
        shown_(isatty(STDERR_FILENO) && (total ? *total > kProgressThreshold : unknown_is_large)) {}
  ~Progress() {
    if (shown_ && drawn_) std::fputs("\r\033[K", stderr);
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void advance(uint64_t n) {
    done_ += n;
    if (!shown_) return;
    drawn_ = true;
    double mib = static_cast<double>(done_) / (1 << 20);
    if (!total_ || *total_ == 0) {
      std::fprintf(stderr, "\r%10.1f MiB", mib);
    } else {
      constexpr int kWidth = 30;
      uint64_t shown = std::min(done_, *total_);
      int filled = static_cast<int>(shown * kWidth / *total_);
      std::fprintf(stderr, "\r[%-*s] %3d%% %.1f / %.1f MiB", kWidth,
                   std::string(filled, '#').c_str(), static_cast<int>(shown * 100 / *total_), mib,
                   static_cast<double>(*total_) / (1 << 20));
    }
    std::fflush(stderr);
  }

 private:
  std::optional<uint64_t> total_;
  bool shown_;
  bool drawn_ = false;
  uint64_t done_ = 0;
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t k = ::write(fd, data.data(), data.size());
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    data.remove_prefix(static_cast<size_t>(k));
  }
  return true;
}

// One file to standard output; 0 on success.
int cat_one(Helper& helper, const std::string& path) {
  Status opened = helper.open(path, O_RDONLY);
  if (opened.result < 0) return fail("cannot open", path, " for reading", opened.error);
  StatReply st = helper.fstat();
  std::optional<uint64_t> size;
  if (st.result == 0 && S_ISREG(st.st.st_mode)) size = static_cast<uint64_t>(st.st.st_size);
  Progress progress(size, false);
  int status = 0;
  for (;;) {
    DataReply r = helper.read(kChunk);
    if (r.result < 0) {
      status = fail("error reading", path, "", r.error);
      break;
    }
    if (r.data.empty()) break;
    if (!write_all(STDOUT_FILENO, r.data)) {
      std::fprintf(stderr, "zfa: write error: %s\n", std::strerror(errno));
      status = 1;
      break;
    }
    progress.advance(r.data.size());
  }
  helper.close();
  return status;
}

int run_cat(Helper& helper, int argc, char** argv) {
  for (int c; (c = next_option(argc, argv, "")) != -1;) {
    if (c == 'h') {
      print_usage("cat", "");
      return 0;
    }
    return bad_option("cat");
  }
  if (optind >= argc) return usage_error("cat: missing file operand");
  int status = 0;
  for (int i = optind; i < argc; ++i) {
    if (cat_one(helper, argv[i]) != 0) status = 1;
  }
  return status;
}

// Reads up to `chunk.size()` bytes, fewer only at the end of the input; false on a read error.
bool fill(int fd, std::string& chunk) {
  size_t have = 0;
  while (have < chunk.size()) {
    ssize_t k = ::read(fd, chunk.data() + have, chunk.size() - have);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return false;
    if (k == 0) break;
    have += static_cast<size_t>(k);
  }
  chunk.resize(have);
  return true;
}

// Writes one chunk at the current file's position, completing short writes; 0 on success.
int put_chunk(Helper& helper, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    Status s = helper.write(data);
    if (s.result < 0) return fail("error writing", path, "", s.error);
    if (s.result == 0) return fail("error writing", path, "", EIO);
    data.remove_prefix(static_cast<size_t>(s.result));
  }
  return 0;
}

int run_put(Helper& helper, int argc, char** argv) {
  for (int c; (c = next_option(argc, argv, "")) != -1;) {
    if (c == 'h') {
      print_usage("put",
                  "Without LOCAL, standard input is written. PATH is created (mode 0666 less the "
                  "mask) or truncated.\n");
      return 0;
    }
    return bad_option("put");
  }
  if (argc - optind < 1 || argc - optind > 2) return usage_error("put: expects PATH [LOCAL]");
  const std::string path = argv[optind];
  const char* local = argc - optind == 2 ? argv[optind + 1] : nullptr;
  // The local source is opened first, so that a missing one leaves PATH as it was.
  int in = STDIN_FILENO;
  if (local != nullptr && (in = ::open(local, O_RDONLY | O_CLOEXEC)) < 0) {
    return fail("cannot open", local, " for reading", errno);
  }
  struct stat st;
  std::optional<uint64_t> size;
  if (fstat(in, &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<uint64_t>(st.st_size);
  const std::string shown_source = local != nullptr ? local : "standard input";

  Status opened = helper.open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (opened.result < 0) {
    if (local != nullptr) ::close(in);
    return fail("cannot open", path, " for writing", opened.error);
  }
  Progress progress(size, !isatty(in));
  int status = 0;
  std::string chunk;
  for (;;) {
    chunk.resize(kChunk);
    if (!fill(in, chunk)) {
      status = fail("error reading", shown_source, "", errno);
      break;
    }
    if (chunk.empty()) break;
    if ((status = put_chunk(helper, path, chunk)) != 0) break;
    progress.advance(chunk.size());
  }
  Status closed = helper.close();
  if (status == 0 && closed.result < 0) status = fail("error closing", path, "", closed.error);
  if (local != nullptr) ::close(in);
  return status;
}

int run_cp(Helper& helper, int argc, char** argv) {
  uint16_t mode = 0666;
  for (int c; (c = next_option(argc, argv, "m:")) != -1;) {
    if (c == 'h') {
      print_usage("cp",
                  "  -m MODE  octal mode for a new DST, less the mask (default 666); an existing "
                  "DST keeps its mode\n");
      return 0;
    }
    if (c == 'm' && parse_mode(optarg, mode)) continue;
    if (c == 'm') return usage_error(std::string("cp: invalid mode '") + optarg + "'");
    return bad_option("cp");
  }
  if (argc - optind != 2) return usage_error("cp: expects SRC DST");
  const char* source = argv[optind];
  const char* destination = argv[optind + 1];
  Status s = helper.copy(source, destination, mode);
  if (s.result < 0) {
    std::fprintf(stderr, "zfa: cannot copy '%s' to '%s': %s\n", source, destination,
                 std::strerror(s.error));
    return 1;
  }
  return 0;
}

int run_ls(Helper& helper, int argc, char** argv) {
  bool all = false;
  for (int c; (c = next_option(argc, argv, "a")) != -1;) {
    if (c == 'h') {
      print_usage("ls", "  -a  do not hide names starting with '.'\n");
      return 0;
    }
    if (c == 'a') {
      all = true;
      continue;
    }
    return bad_option("ls");
  }
  if (argc - optind != 1) return usage_error("ls: expects one DIR");
  const std::string dir = argv[optind];
  Status opened = helper.opendir(dir);
  if (opened.result < 0) {
    return fail(opened.error == ENOENT ? "cannot access" : "cannot open directory", dir, "",
                opened.error);
  }
  std::vector<std::string> names;
  int status = 0;
  for (;;) {
    EntryReply e = helper.readdir();
    if (e.end() && e.error != 0) status = fail("reading directory", dir, "", e.error);
    if (e.result != 0 || !e.listing_open) break;
    if (all || !e.name.starts_with('.')) names.push_back(std::move(e.name));
  }
  helper.closedir();
  std::sort(names.begin(), names.end());
  for (const auto& name : names)
    std::printf("%s\n", name.c_str());
  return status;
}

// A decimal byte count with an optional binary suffix K, M or G.
bool parse_size(const char* text, int64_t& size) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (end == text || errno == ERANGE || v < 0) return false;
  int shift = 0;
  switch (*end) {
    case '\0':
      break;
    case 'K':
      shift = 10;
      break;
    case 'M':
      shift = 20;
      break;
    case 'G':
      shift = 30;
      break;
    default:
      return false;
  }
  if (*end != '\0' && end[1] != '\0') return false;
  if (v > (INT64_MAX >> shift)) return false;
  size = static_cast<int64_t>(v) << shift;
  return true;
}

int run_truncate(Helper& helper, int argc, char** argv) {
  std::optional<int64_t> size;
  for (int c; (c = next_option(argc, argv, "s:")) != -1;) {
    if (c == 'h') {
      print_usage("truncate",
                  "  -s SIZE  the new length in bytes (suffixes K, M, G: powers of 1024)\n");
      return 0;
    }
    int64_t v;
    if (c == 's' && parse_size(optarg, v)) {
      size = v;
      continue;
    }
    if (c == 's') return usage_error(std::string("truncate: invalid size '") + optarg + "'");
    return bad_option("truncate");
  }
  if (!size) return usage_error("truncate: you must specify '-s SIZE'");
  if (argc - optind != 1) return usage_error("truncate: expects one PATH");
  const std::string path = argv[optind];
  Status opened = helper.open(path, O_WRONLY);
  if (opened.result < 0) return fail("cannot open", path, " for writing", opened.error);
  Status s = helper.truncate(*size);
  helper.close();
  if (s.result < 0) {
    return fail("failed to truncate", path, " at " + std::to_string(*size) + " bytes", s.error);
  }
  return 0;
}

int run_mktemp(Helper& helper, int argc, char** argv) {
  uint16_t mode = 0600;
  for (int c; (c = next_option(argc, argv, "m:")) != -1;) {
    if (c == 'h') {
      print_usage("mktemp",
                  "TEMPLATE must end in XXXXXX.\n"
                  "  -m MODE  octal mode of the new file, not reduced by the mask (default 600)\n");
      return 0;
    }
    if (c == 'm' && parse_mode(optarg, mode)) continue;
    if (c == 'm') return usage_error(std::string("mktemp: invalid mode '") + optarg + "'");
    return bad_option("mktemp");
  }
  if (argc - optind != 1) return usage_error("mktemp: expects one TEMPLATE");
  const std::string name_template = argv[optind];
  DataReply made = helper.mkstemp(name_template, mode);
  if (made.result < 0) {
    return fail("failed to create file via template", name_template, "", made.error);
  }
  helper.close();
  std::printf("%s\n", made.data.c_str());
  if (made.error != 0) return fail("cannot change mode of", made.data, "", made.error);
  return 0;
}

}  // namespace

std::span<const Subcommand> file_commands() {
  return kCommands;
}

}  // namespace zfa::cli
