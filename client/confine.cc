// SPDX-License-Identifier: MIT
#include "confine.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <system_error>

namespace zfa::internal {

namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kArch = 0;  // no list written for this machine
#endif

// What the dynamic loader, the C library's start-up, the name service's look-ups (files, modules,
// a daemon over a Unix socket) and the thirty commands call; the most frequent first, as the
// filter tests them in order. socket() is tested apart: Unix sockets only.
constexpr long kAllowed[] = {
#ifdef SYS_poll
    SYS_poll,  // every wait for a request or for room: tested first
#endif
    SYS_read,
    SYS_write,
    SYS_ppoll,
    SYS_preadv2,
    SYS_pwritev2,
    SYS_newfstatat,
    SYS_openat,
    SYS_close,
    SYS_fcntl,
    SYS_getdents64,
    SYS_unlinkat,
    SYS_pread64,
    SYS_pwrite64,
    SYS_readv,
    SYS_writev,
    SYS_lseek,
    SYS_statx,
    SYS_fstat,
    SYS_mkdirat,
    SYS_linkat,
    SYS_symlinkat,
    SYS_readlinkat,
    SYS_renameat,
    SYS_renameat2,
    SYS_fchmod,
    SYS_fchmodat,
    SYS_ftruncate,
    SYS_truncate,
    SYS_fallocate,
    SYS_copy_file_range,
    SYS_sendfile,
    SYS_faccessat,
    SYS_faccessat2,
#ifdef SYS_open
    SYS_open,
    SYS_stat,
    SYS_lstat,
    SYS_mkdir,
    SYS_rmdir,
    SYS_unlink,
    SYS_link,
    SYS_symlink,
    SYS_readlink,
    SYS_rename,
    SYS_chmod,
    SYS_access,
    SYS_arch_prctl,
    SYS_dup2,
#endif
    SYS_dup,
    SYS_dup3,
    SYS_getuid,
    SYS_getgid,
    SYS_geteuid,
    SYS_getegid,
    SYS_getresuid,
    SYS_getresgid,
    SYS_getgroups,
    SYS_setresuid,
    SYS_setresgid,
    SYS_setreuid,
    SYS_setregid,
    SYS_setuid,
    SYS_setgid,
    SYS_setgroups,
    SYS_setfsuid,
    SYS_setfsgid,
    SYS_getpid,
    SYS_gettid,
    SYS_getppid,
    SYS_connect,
    SYS_sendto,
    SYS_sendmsg,
    SYS_recvfrom,
    SYS_recvmsg,
    SYS_shutdown,
    SYS_getsockopt,
    SYS_setsockopt,
    SYS_getsockname,
    SYS_getpeername,
    SYS_epoll_create1,
    SYS_epoll_ctl,
    SYS_epoll_pwait,
    SYS_pselect6,
    SYS_brk,
    SYS_mmap,
    SYS_munmap,
    SYS_mprotect,
    SYS_mremap,
    SYS_madvise,
    SYS_futex,
    SYS_set_robust_list,
    SYS_rseq,
    SYS_set_tid_address,
    SYS_prlimit64,
    SYS_getrandom,
    SYS_rt_sigprocmask,
    SYS_rt_sigaction,
    SYS_rt_sigreturn,
    SYS_sigaltstack,
    SYS_restart_syscall,
    SYS_tgkill,
    SYS_clock_gettime,
    SYS_clock_nanosleep,
    SYS_nanosleep,
    SYS_gettimeofday,
    SYS_sched_yield,
    SYS_sched_getaffinity,
    SYS_uname,
    SYS_fadvise64,
    SYS_fstatfs,
    SYS_statfs,
    SYS_getcwd,
    SYS_execve,
    SYS_exit,
    SYS_exit_group,
#ifdef SYS_epoll_wait
    SYS_epoll_wait,
#endif
};

// The capabilities kept: see the header.
constexpr int kKeptCaps[] = {CAP_SETUID, CAP_SETGID, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH,
                             CAP_FOWNER, CAP_FSETID, CAP_SYS_RESOURCE};

sock_filter stmt(uint16_t code, uint32_t k) {
  return BPF_STMT(code, k);
}

sock_filter jump_if(uint32_t k, uint8_t then, uint8_t otherwise) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, then, otherwise);
}

// Low half of a 64-bit argument on a little-endian machine.
constexpr uint32_t arg_low(int i) {
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * i);
}

std::vector<sock_filter> build_filter() {
  constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  std::vector<sock_filter> f;
  f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  f.push_back(jump_if(kArch, 1, 0));
  f.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
  // The x32 ABI shares the architecture value; its numbers carry this bit.
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1));
  f.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
#endif
  // socket(AF_UNIX, ...) only: the name service's daemons.
  f.push_back(jump_if(SYS_socket, 0, 4));
  f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, arg_low(0)));
  f.push_back(jump_if(AF_UNIX, 0, 1));
  f.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  f.push_back(stmt(BPF_RET | BPF_K, kRefuse));
  constexpr size_t count = sizeof kAllowed / sizeof kAllowed[0];
  static_assert(count < 255, "a jump over the list must fit its 8 bits");
  for (size_t i = 0; i < count; ++i) {
    // Forward to the ALLOW after the last test and the refusal.
    f.push_back(jump_if(static_cast<uint32_t>(kAllowed[i]), static_cast<uint8_t>(count - i), 0));
  }
  f.push_back(stmt(BPF_RET | BPF_K, kRefuse));
  f.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return f;
}

[[noreturn]] void refuse(int error, const char* piece) {
  throw std::system_error(error, std::generic_category(),
                          std::string("cannot confine the helper: ") + piece);
}

// A call of the parent's that failed for want of resources: as any step of a start.
[[noreturn]] void start_failed(int error, const char* call) {
  throw std::system_error(error, std::generic_category(),
                          std::string("cannot start the helper: ") + call);
}

bool out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM;
}

// Whether the kernel takes system-call filters at all.
bool have_seccomp() {
  return prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0;
}

// The program interpreter that an ELF program names (the dynamic loader), which exec opens for
// execution too; empty for a static program or what is not an ELF file of this machine's class.
std::string elf_interpreter(const std::string& program) {
  OwnedFd file(open(program.c_str(), O_RDONLY | O_CLOEXEC));
  Elf64_Ehdr eh{};
  if (!file || pread(file.get(), &eh, sizeof eh, 0) != sizeof eh) return {};
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_phentsize != sizeof(Elf64_Phdr)) {
    return {};
  }
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    const off_t at = static_cast<off_t>(eh.e_phoff + i * sizeof ph);
    if (pread(file.get(), &ph, sizeof ph, at) != sizeof ph) return {};
    if (ph.p_type != PT_INTERP) continue;
    if (ph.p_filesz < 2 || ph.p_filesz > PATH_MAX) return {};
    std::string path(ph.p_filesz, '\0');
    if (pread(file.get(), path.data(), path.size(), static_cast<off_t>(ph.p_offset)) !=
        static_cast<ssize_t>(path.size())) {
      return {};
    }
    path.resize(std::strlen(path.c_str()));
    return path;
  }
  return {};
}

// An execute rule for the programs (and their loaders), or an empty descriptor where the kernel
// has no Landlock (or refuses the rule, under best effort).
OwnedFd exec_ruleset(const std::vector<std::string>& programs, bool best_effort) {
  // A domain refuses every link or rename into another directory unless it handles that right
  // (which its first version could not): it is handled, and granted everywhere.
  const long version =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (version < 0 && (errno == ENOSYS || errno == EOPNOTSUPP)) return OwnedFd();
  if (version < 2) {
    if (best_effort) return OwnedFd();
    refuse(version < 0 ? errno : ENOTSUP, "execute rule (Landlock before its second version)");
  }
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_REFER;
  OwnedFd ruleset(static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!ruleset) {
    if (out_of_resources(errno)) start_failed(errno, "landlock_create_ruleset");
    if (errno == ENOSYS || errno == EOPNOTSUPP || best_effort) return OwnedFd();
    refuse(errno, "execute rule (landlock_create_ruleset)");
  }
  std::vector<std::pair<std::string, uint64_t>> rules{{"/", LANDLOCK_ACCESS_FS_REFER}};
  for (const auto& program : programs) {
    rules.emplace_back(program, LANDLOCK_ACCESS_FS_EXECUTE);
    std::string loader = elf_interpreter(program);
    if (!loader.empty()) rules.emplace_back(loader, LANDLOCK_ACCESS_FS_EXECUTE);
  }
  for (const auto& [path, access] : rules) {
    OwnedFd file(open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!file) start_failed(errno, "open");
    landlock_path_beneath_attr rule{};
    rule.allowed_access = access;
    rule.parent_fd = file.get();
    if (syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
      refuse(errno, "execute rule (landlock_add_rule)");
  }
  return ruleset;
}

int highest_capability() {
  int last = 0;
  while (last < 63 && prctl(PR_CAPBSET_READ, last + 1, 0, 0, 0) >= 0)
    ++last;
  return last;
}

// In the child: the bounding set cut (while CAP_SETPCAP is still held), ambient cleared, then the
// other sets. Nothing to cut when the child holds no capability.
int cut_capabilities(uint64_t keep, int last_cap, bool* cut) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  *cut = false;
  if (syscall(SYS_capget, &header, data) != 0) return errno;
  const uint64_t permitted = data[0].permitted | (uint64_t{data[1].permitted} << 32);
  if (permitted == 0) return 0;
  for (int cap = 0; cap <= last_cap; ++cap) {
    if ((keep >> cap) & 1) continue;
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return errno;
  }
  // EINVAL: a kernel without ambient capabilities has none to clear.
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return errno;
  const uint64_t kept = permitted & keep;
  for (int i = 0; i < 2; ++i) {
    data[i].permitted = data[i].effective = static_cast<uint32_t>(kept >> (32 * i));
    data[i].inheritable = 0;
  }
  if (syscall(SYS_capset, &header, data) != 0) return errno;
  *cut = true;
  return 0;
}

}  // namespace

Confiner::Confiner(const std::vector<std::string>& programs, bool best_effort)
    : best_effort_(best_effort) {
  for (int cap : kKeptCaps)
    keep_caps_ |= uint64_t{1} << cap;
  last_cap_ = highest_capability();
  if (kArch != 0 && have_seccomp()) {
    filter_ = build_filter();
  } else if (!best_effort) {
    refuse(kArch == 0 ? ENOTSUP : ENOSYS, "no system-call filter (seccomp) here");
  }
  // A wrapper may run other programs (valgrind its tool): then no execute rule.
  if (!programs.empty()) ruleset_ = exec_ruleset(programs, best_effort);
}

uint32_t Confiner::apply(int* error, uint32_t* applied) const noexcept {
  *applied = 0;
  // Each piece: 0 when in force or skipped, else its error.
  auto step = [&](uint32_t piece, int e) {
    if (e == 0) *applied |= piece;
    if (e == 0 || best_effort_) return false;
    *error = e;
    return true;
  };
  bool cut = false;
  const int caps = cut_capabilities(keep_caps_, last_cap_, &cut);
  if ((caps != 0 || cut) && step(kCapabilities, caps)) return kCapabilities;
  const int nnp = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 ? 0 : errno;
  if (step(kNoNewPrivileges, nnp)) return kNoNewPrivileges;
  if (ruleset_) {
    const int rule = syscall(SYS_landlock_restrict_self, ruleset_.get(), 0) == 0 ? 0 : errno;
    if (step(kExecRule, rule)) return kExecRule;
  }
  // A filter needs no new privileges (or CAP_SYS_ADMIN, which is not kept).
  if (!filter_.empty() && (*applied & kNoNewPrivileges) != 0) {
    sock_fprog prog{static_cast<unsigned short>(filter_.size()),
                    const_cast<sock_filter*>(filter_.data())};
    const int e = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0 ? 0 : errno;
    if (step(kSystemCallFilter, e)) return kSystemCallFilter;
  }
  return 0;
}

const char* Confiner::name(uint32_t piece) {
  switch (piece) {
    case kCapabilities:
      return "capability sets (capset, PR_CAPBSET_DROP)";
    case kNoNewPrivileges:
      return "no new privileges (PR_SET_NO_NEW_PRIVS)";
    case kExecRule:
      return "execute rule (landlock_restrict_self)";
    case kSystemCallFilter:
      return "system-call filter (seccomp)";
  }
  return "confinement";
}

Confinement Confiner::described(uint32_t applied) {
  Confinement c;
  c.capabilities_cut = (applied & kCapabilities) != 0;
  c.no_new_privileges = (applied & kNoNewPrivileges) != 0;
  c.exec_rule = (applied & kExecRule) != 0;
  c.system_call_filter = (applied & kSystemCallFilter) != 0;
  return c;
}

}  // namespace zfa::internal
