// SPDX-License-Identifier: MIT
// Options::confine: what a confined helper may still do, built in the parent before the fork and
// applied in the child with async-signal-safe calls only (prctl, capset, seccomp, landlock).
//
// Capabilities kept (bounding, permitted and effective sets; inheritable and ambient empty):
//   CAP_SETUID, CAP_SETGID      the identity switch (seteuid, setegid, setgroups) and its return;
//   CAP_DAC_OVERRIDE,
//   CAP_DAC_READ_SEARCH         root's own file access past modes, unswitched;
//   CAP_FOWNER                  acting as owner: chmod, sticky directories, a link's target;
//   CAP_FSETID                  a chmod that keeps set-group-id on a file of another group;
//   CAP_SYS_RESOURCE            root's writes keep root's reserved blocks and quota overrides, as
//                               they had them; its other uses are behind calls the filter refuses.
// No command changes an owner, so CAP_CHOWN goes, with every administration capability.
//
// A system call outside the list fails with EPERM: each handler answers a failed call in its
// reply and the conversation goes on, since the conversation's own calls (read, write, poll) are
// on the list. A call made for another architecture (or the x32 ABI) kills the helper: no code of
// the helper makes one, and the list does not describe it.
//
// execve stays on the list (the filter is in force before the helper's own exec). Where the
// kernel has Landlock, an execute rule admits only the program that is started (the helper, or
// its wrapper): a confined helper can run nothing else. A Landlock domain also forbids its holder
// to look into another domain's process, so a confined helper cannot open another confined
// helper's descriptor through /proc (zfa then copies through itself). Without Landlock execve
// stays allowed under the same filter and capabilities.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fd.h"
#include "zfa/client.h"

namespace zfa::internal {

class Confiner {
 public:
  // The pieces, also the bits of an applied mask.
  enum Piece : uint32_t {
    kCapabilities = 1,
    kNoNewPrivileges = 2,
    kExecRule = 4,
    kSystemCallFilter = 8,
  };

  // Prepares everything for `programs` (the files the child may execute). Throws
  // std::system_error naming a missing piece, unless best_effort.
  Confiner(const std::vector<std::string>& programs, bool best_effort);

  // In the child: applies what was prepared. Returns 0, else the piece that failed with its error
  // in *error (best effort skips failures). *applied gets the pieces in force.
  uint32_t apply(int* error, uint32_t* applied) const noexcept;

  static const char* name(uint32_t piece);
  static Confinement described(uint32_t applied);

 private:
  bool best_effort_;
  std::vector<sock_filter> filter_;
  OwnedFd ruleset_;
  uint64_t keep_caps_ = 0;
  int last_cap_ = 0;
};

}  // namespace zfa::internal
