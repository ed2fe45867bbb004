// SPDX-License-Identifier: MIT
// The helper's process: started, waited for, killed and reaped. Where the platform has process
// descriptors (Linux: a pidfd) the child is held by one, taken as it starts, and is signalled and
// waited for only through it: an id that another wait of the parent freed and the system gave to
// a new process is never mistaken for the helper. Elsewhere only its own process id is waited for.
// A status that another wait took first is reported as such, and so is one that the system took
// because the parent ignores SIGCHLD.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fd.h"
#include "zfa/client.h"

namespace zfa::internal {

class Confiner;

class ChildProcess {
 public:
  // Which of the parent's descriptors the child gets, under which number.
  struct Inherit {
    int fd;
    int as;
  };

  ChildProcess() = default;
  // Takes over a child just started: its id and, where there is one, its process descriptor.
  ChildProcess(pid_t pid, OwnedFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  // Runs argv[0] with no $PATH search; the inherited descriptors are the only ones it gets
  // beyond what the caller left open without close-on-exec. With before_exec the child is a copy
  // of the calling thread (clone, where it can give the process descriptor at once; else fork)
  // that runs it before exec; else posix_spawn starts it. Throws std::system_error, its message
  // "cannot start the helper: <call>: <error>" (or naming the program when it could not be run).
  // With a confiner (Linux) the child is confined after before_exec, and *applied gets the
  // pieces in force; a piece that fails throws "cannot confine the helper: <piece>: <error>".
  static ChildProcess start(const std::vector<std::string>& argv,
                            const std::vector<Inherit>& inherit,
                            const std::function<void()>& before_exec,
                            const Confiner* confiner = nullptr, uint32_t* applied = nullptr);

  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        pidfd_(std::move(other.pidfd_)),
        status_(std::exchange(other.status_, {})),
        killed_(std::exchange(other.killed_, false)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child still running: it never outlives its owner as a zombie.
  ~ChildProcess();

  bool exists() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::optional<ExitStatus>& status() const { return status_; }
  // Whether this object's own SIGKILL reached the child while it was running: a SIGKILL status
  // then says nothing of how the child fared.
  bool killed_it() const { return killed_; }

  ExitStatus wait();
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // SIGKILL unless it has ended already, then the reaping.
  ExitStatus kill_and_reap();

 private:
  // One wait; true when the child has ended (its status is then known).
  bool reap(bool block);
  // Sleeps until the child may have ended, at most `left`.
  void nap(std::chrono::milliseconds left) const;

  pid_t pid_ = -1;
  OwnedFd pidfd_;  // empty where the platform gave none: the child is then held by its id
  std::optional<ExitStatus> status_;
  bool killed_ = false;
};

}  // namespace zfa::internal
