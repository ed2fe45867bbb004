// SPDX-License-Identifier: MIT
// The cipherboot module. Loading it brings the middleware's crypto and common libraries into the
// host and has the common library set up its thread support; it offers no plug-ins.
#include <type_traits>

#include "zel/common.h"

namespace Zel {

class ThreadInitializer {
 public:
  ThreadInitializer() { GlibThreadInitialize(); }
};

// Trivially destructible, so the compiler registers nothing to run at unload or exit.
static_assert(std::is_trivially_destructible_v<ThreadInitializer>);

namespace {
ThreadInitializer _local_thread_initializer;
}  // namespace

}  // namespace Zel

// The host reads plug-in descriptors from here up to an all-zero one: this table is only that
// end entry. No pointers, so it needs no relocation and stays in read-only data.
extern "C" __attribute__((visibility("default")))
const unsigned char __zel_plugins_table__[40] = {};
