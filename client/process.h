// SPDX-License-Identifier: MIT
// The helper's process: started, waited for, killed and reaped. Only its own process id is ever
// waited for, and a parent that ignores SIGCHLD (so that the system reaps it) is told so.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zfa/client.h"

namespace zfa::internal {

class ChildProcess {
 public:
  // Which of the parent's descriptors the child gets, under which number.
  struct Inherit {
    int fd;
    int as;
  };

  ChildProcess() = default;
  // Runs argv[0] with no $PATH search; the inherited descriptors are the only ones it gets
  // beyond what the caller left open without close-on-exec. With before_exec the child is forked
  // and runs it before exec; else posix_spawn starts it. Throws std::system_error.
  static ChildProcess start(const std::vector<std::string>& argv,
                            const std::vector<Inherit>& inherit,
                            const std::function<void()>& before_exec);

  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, {})) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child still running: it never outlives its owner as a zombie.
  ~ChildProcess();

  bool exists() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::optional<ExitStatus>& status() const { return status_; }

  ExitStatus wait();
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // SIGKILL unless it has ended already, then the reaping.
  ExitStatus kill_and_reap();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  // One waitpid; true when the child has ended (its status is then known).
  bool reap(bool block);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

}  // namespace zfa::internal
