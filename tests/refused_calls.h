// SPDX-License-Identifier: MIT
// A system-call filter for a child before it runs its program (Options::before_exec): the calls
// named fail with one error, as a sandbox or an older kernel would make them fail. Runs after
// fork, so it allocates nothing.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>

namespace zfa::test {

// Ends the child with 126 when the filter cannot be set, or for more calls than it holds.
inline void refuse_calls(std::initializer_list<uint32_t> calls, int error) {
  constexpr size_t kMostCalls = 8;
  const size_t n = calls.size();
  if (n > kMostCalls) _exit(126);
  // The status word, a test per call (a match jumps to the refusal, past the tests left and the
  // allowance), the allowance, the refusal.
  sock_filter code[kMostCalls + 3];
  size_t at = 0;
  code[at++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  for (uint32_t call : calls) {
    const auto past = static_cast<uint8_t>(n - (at - 1));
    code[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, past, 0);
  }
  code[at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  code[at++] =
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & 0xffff));
  sock_fprog program{static_cast<unsigned short>(at), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    _exit(126);
}

}  // namespace zfa::test
