// SPDX-License-Identifier: MIT
#include "jail.h"

#include "fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zfa::fuzz {
namespace {

int jail_root = -1;  // the current input's tmpfs, a mount attached nowhere
int real_root = -1;
int real_cwd = -1;
volatile bool inside = false;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "zfa fuzz: cannot confine the helper: %s: %s\n", what, std::strerror(errno));
  std::_Exit(1);
}

void must(bool ok, const char* what) {
  if (!ok) die(what);
}

}  // namespace

void jail_prepare() {
  if (geteuid() != 0) {
    errno = EPERM;
    die("the fuzzer must run as root to build its jail");
  }
  must(unshare(CLONE_NEWNS) == 0, "unshare(CLONE_NEWNS)");
  // Nothing mounted from here on reaches the rest of the machine.
  must(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make mounts private");
  real_root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  real_cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  must(real_root >= 0 && real_cwd >= 0, "open the real root");
}

void jail_enter() {
  // A detached mount: it has no mount point anywhere, so nothing outside can see it and nothing
  // is left behind. Small, so that growth and copies reach ENOSPC quickly; no devices, no set-id
  // programs.
  int fs = fsopen("tmpfs", FSOPEN_CLOEXEC);
  must(fs >= 0, "fsopen(tmpfs)");
  must(fsconfig(fs, FSCONFIG_SET_STRING, "size", "16m", 0) == 0 &&
           fsconfig(fs, FSCONFIG_SET_STRING, "nr_inodes", "2048", 0) == 0 &&
           fsconfig(fs, FSCONFIG_SET_STRING, "mode", "0755", 0) == 0 &&
           fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0,
       "configure tmpfs");
  jail_root =
      fsmount(fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
  close(fs);
  must(jail_root >= 0, "fsmount");
  must(fchdir(jail_root) == 0 && chroot(".") == 0, "chroot");
  inside = true;
  must(make_fixture(AT_FDCWD), "fixture");
}

void jail_leave() {
  if (!inside) return;
  // Root may leave a chroot through a descriptor of the old root; the jailed requests have no
  // way to name that descriptor (no /proc inside).
  if (fchdir(real_root) != 0 || chroot(".") != 0 || fchdir(real_cwd) != 0) die("leave the jail");
  inside = false;
  close(jail_root);  // the tmpfs goes with its last reference
  jail_root = -1;
}

bool jail_inside() {
  return inside;
}

}  // namespace zfa::fuzz
