// Path subcommands of zfa: stat, ln, readlink, chmod, mv, mkdir, rm, rmdir. Options, output and
// messages follow the coreutils programs of the same names.
#include <errno.h>
#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "cli.h"

namespace zfa::cli {
namespace {

constexpr option kHelpOnly[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};

// Parses the short options in `flags` (plus --help) into `seen`, one slot per option letter.
// Returns -1 to go on, otherwise the exit status: 0 after --help, 2 after a wrong option.
int parse_options(int argc, char** argv, const char* name, const char* usage, const char* flags,
                  std::string& seen, std::string* mode_arg = nullptr) {
  std::string shorts = std::string("+") + flags;
  for (int c; (c = getopt_long(argc, argv, shorts.c_str(), kHelpOnly, nullptr)) != -1;) {
    if (c == 'h') {
      std::printf("Usage: zfa %s %s\n", name, usage);
      return 0;
    }
    if (c == '?') return usage_error(std::string("wrong option for ") + name);
    if (c == 'm' && mode_arg != nullptr) *mode_arg = optarg;
    seen += static_cast<char>(c);
  }
  return -1;
}

bool has(const std::string& seen, char c) {
  return seen.find(c) != std::string::npos;
}

const char* file_type(mode_t m) {
  if (S_ISREG(m)) return "regular file";
  if (S_ISDIR(m)) return "directory";
  if (S_ISLNK(m)) return "symbolic link";
  if (S_ISFIFO(m)) return "fifo";
  if (S_ISSOCK(m)) return "socket";
  if (S_ISCHR(m)) return "character special file";
  if (S_ISBLK(m)) return "block special file";
  return "weird file";
}

std::string symbolic_mode(mode_t m) {
  std::string s = S_ISDIR(m)    ? "d"
                  : S_ISLNK(m)  ? "l"
                  : S_ISFIFO(m) ? "p"
                  : S_ISSOCK(m) ? "s"
                  : S_ISCHR(m)  ? "c"
                  : S_ISBLK(m)  ? "b"
                                : "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i)
    s += (m & (0400 >> i)) ? rwx[i] : '-';
  if (m & S_ISUID) s[3] = (m & S_IXUSR) ? 's' : 'S';
  if (m & S_ISGID) s[6] = (m & S_IXGRP) ? 's' : 'S';
  if (m & S_ISVTX) s[9] = (m & S_IXOTH) ? 't' : 'T';
  return s;
}

std::string user_name(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  return pw != nullptr ? pw->pw_name : "UNKNOWN";
}

std::string group_name(gid_t gid) {
  const group* gr = getgrgid(gid);
  return gr != nullptr ? gr->gr_name : "UNKNOWN";
}

std::string format_time(const timespec& t) {
  tm local{};
  localtime_r(&t.tv_sec, &local);
  char head[64], zone[16];
  std::strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  char out[112];
  std::snprintf(out, sizeof out, "%s.%09ld %s", head, static_cast<long>(t.tv_nsec), zone);
  return out;
}

void print_status(Helper& helper, const std::string& path, const struct stat& st) {
  std::string shown = path;
  if (S_ISLNK(st.st_mode)) {
    DataReply target = helper.readlink(path);
    if (target.result >= 0) shown += " -> " + target.data;
  }
  std::printf("  File: %s\n", shown.c_str());
  std::printf("  Size: %-10lld\tBlocks: %-10lld IO Block: %-6ld %s\n",
              static_cast<long long>(st.st_size), static_cast<long long>(st.st_blocks),
              static_cast<long>(st.st_blksize), file_type(st.st_mode));
  std::printf("Device: %u,%u\tInode: %-11llu Links: %lu\n", major(st.st_dev), minor(st.st_dev),
              static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long>(st.st_nlink));
  std::printf("Access: (%04o/%s)  Uid: (%5u/%8s)   Gid: (%5u/%8s)\n",
              static_cast<unsigned>(st.st_mode & 07777), symbolic_mode(st.st_mode).c_str(),
              static_cast<unsigned>(st.st_uid), user_name(st.st_uid).c_str(),
              static_cast<unsigned>(st.st_gid), group_name(st.st_gid).c_str());
  std::printf("Access: %s\n", format_time(st.st_atim).c_str());
  std::printf("Modify: %s\n", format_time(st.st_mtim).c_str());
  std::printf("Change: %s\n", format_time(st.st_ctim).c_str());
}

// stat [-L] PATH...: lstat by default, stat with -L.
int run_stat(Helper& helper, int argc, char** argv) {
  std::string seen;
  if (int rc = parse_options(argc, argv, "stat", "[-L] PATH...", "L", seen); rc >= 0) return rc;
  if (optind >= argc) return usage_error("stat: missing operand");
  int status = 0;
  for (int i = optind; i < argc; ++i) {
    StatReply r = has(seen, 'L') ? helper.stat(argv[i]) : helper.lstat(argv[i]);
    if (r.result != 0) {
      status = report_failure("cannot stat", argv[i], r.error);
      continue;
    }
    print_status(helper, argv[i], r.st);
  }
  return status;
}

// ln [-s] TARGET LINK
int run_ln(Helper& helper, int argc, char** argv) {
  std::string seen;
  if (int rc = parse_options(argc, argv, "ln", "[-s] TARGET LINK", "s", seen); rc >= 0) return rc;
  if (argc - optind != 2) return usage_error("ln: needs TARGET and LINK");
  const char* target = argv[optind];
  const char* link = argv[optind + 1];
  bool symbolic = has(seen, 's');
  Status r = symbolic ? helper.symlink(target, link) : helper.link(target, link);
  if (r.result == 0) return 0;
  return report_failure(symbolic ? "failed to create symbolic link" : "failed to create hard link",
                        link, r.error);
}

// readlink PATH: prints the link's content; failures are reported as readlink -v does.
int run_readlink(Helper& helper, int argc, char** argv) {
  std::string seen;
  if (int rc = parse_options(argc, argv, "readlink", "PATH", "", seen); rc >= 0) return rc;
  if (argc - optind != 1) return usage_error("readlink: needs one PATH");
  DataReply r = helper.readlink(argv[optind]);
  if (r.result < 0) {
    std::fprintf(stderr, "zfa: %s: %s\n", argv[optind], std::strerror(r.error));
    return 1;
  }
  std::fwrite(r.data.data(), 1, r.data.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

// chmod MODE PATH...: MODE in octal.
int run_chmod(Helper& helper, int argc, char** argv) {
  std::string seen;
  if (int rc = parse_options(argc, argv, "chmod", "MODE PATH...", "", seen); rc >= 0) return rc;
  if (argc - optind < 2) return usage_error("chmod: needs MODE and PATH");
  uint16_t mode;
  if (!parse_mode(argv[optind], mode)) {
    return usage_error(std::string("invalid mode: '") + argv[optind] + "'");
  }
  int status = 0;
  for (int i = optind + 1; i < argc; ++i) {
    Status r = helper.chmod(argv[i], mode);
    if (r.result == 0) continue;
    status = report_failure(r.error == ENOENT ? "cannot access" : "changing permissions of",
                            argv[i], r.error);
  }
  return status;
}

// mv OLD NEW
int run_mv(Helper& helper, int argc, char** argv) {
  std::string seen;
  if (int rc = parse_options(argc, argv, "mv", "OLD NEW", "", seen); rc >= 0) return rc;
  if (argc - optind != 2) return usage_error("mv: needs OLD and NEW");
  Status r = helper.rename(argv[optind], argv[optind + 1]);
  if (r.result == 0) return 0;
  // Reads "cannot move 'OLD' to 'NEW': reason".
  return report_failure("cannot move", std::string(argv[optind]) + "' to '" + argv[optind + 1],
                        r.error);
}

bool is_directory(Helper& helper, const char* path) {
  StatReply r = helper.stat(path);
  return r.result == 0 && S_ISDIR(r.st.st_mode);
}

// mkdir [-p] [-m MODE] PATH...: with -p an existing directory is no failure; -m sets the mode
// of the named directory exactly, past the file-creation mask.
int run_mkdir(Helper& helper, int argc, char** argv) {
  std::string seen, mode_text;
  if (int rc =
          parse_options(argc, argv, "mkdir", "[-p] [-m MODE] PATH...", "pm:", seen, &mode_text);
      rc >= 0) {
    return rc;
  }
  uint16_t mode = 0777;
  if (has(seen, 'm') && !parse_mode(mode_text.c_str(), mode)) {
    return usage_error("invalid mode '" + mode_text + "'");
  }
  if (optind >= argc) return usage_error("mkdir: missing operand");
  int status = 0;
  for (int i = optind; i < argc; ++i) {
    bool parents = has(seen, 'p');
    Status r = parents ? helper.mkdir_parents(argv[i], mode) : helper.mkdir(argv[i], mode);
    // A walk over doubled slashes can end on an existing prefix before the last level; the
    // levels it made let a second walk finish.
    if (parents && r.error == EEXIST && !is_directory(helper, argv[i])) {
      r = helper.mkdir_parents(argv[i], mode);
    }
    if (r.result != 0 && !(parents && r.error == EEXIST && is_directory(helper, argv[i]))) {
      status = report_failure("cannot create directory", argv[i], r.error);
      continue;
    }
    if (has(seen, 'm') && r.result == 0) {
      Status c = helper.chmod(argv[i], mode);
      if (c.result != 0) status = report_failure("changing permissions of", argv[i], c.error);
    }
  }
  return status;
}

// rm [-r] [-f] PATH...: without -r a directory is refused, as unlink refuses it; with -r a
// directory goes with everything below it. -f passes over missing names.
int run_rm(Helper& helper, int argc, char** argv) {
  std::string seen;
  if (int rc = parse_options(argc, argv, "rm", "[-r] [-f] PATH...", "rRf", seen); rc >= 0) {
    return rc;
  }
  bool recursive = has(seen, 'r') || has(seen, 'R');
  if (optind >= argc && !has(seen, 'f')) return usage_error("rm: missing operand");
  int status = 0;
  for (int i = optind; i < argc; ++i) {
    Status r;
    if (!recursive) {
      r = helper.unlink(argv[i]);
    } else {
      StatReply st = helper.lstat(argv[i]);
      r = st.result == 0 && S_ISDIR(st.st.st_mode) ? helper.rmdir_tree(argv[i])
                                                   : helper.remove(argv[i]);
    }
    if (r.result == 0 || (has(seen, 'f') && r.error == ENOENT)) continue;
    status = report_failure("cannot remove", argv[i], r.error);
  }
  return status;
}

// rmdir PATH...
int run_rmdir(Helper& helper, int argc, char** argv) {
  std::string seen;
  if (int rc = parse_options(argc, argv, "rmdir", "PATH...", "", seen); rc >= 0) return rc;
  if (optind >= argc) return usage_error("rmdir: missing operand");
  int status = 0;
  for (int i = optind; i < argc; ++i) {
    Status r = helper.rmdir(argv[i]);
    if (r.result != 0) status = report_failure("failed to remove", argv[i], r.error);
  }
  return status;
}

constexpr Subcommand kPathCommands[] = {
    {"stat", "[-L] PATH...", "show a file's status (-L: follow a link)", run_stat},
    {"ln", "[-s] TARGET LINK", "make a hard link (-s: a symbolic link)", run_ln},
    {"readlink", "PATH", "print a symbolic link's content", run_readlink},
    {"chmod", "MODE PATH...", "change the mode (octal)", run_chmod},
    {"mv", "OLD NEW", "rename", run_mv},
    {"mkdir", "[-p] [-m MODE] PATH...", "make directories (-p: with parents)", run_mkdir},
    {"rm", "[-r] [-f] PATH...", "remove names (-r: directories with their contents)", run_rm},
    {"rmdir", "PATH...", "remove empty directories", run_rmdir},
};

}  // namespace

std::span<const Subcommand> path_commands() {
  return kPathCommands;
}

}  // namespace zfa::cli
