// SPDX-License-Identifier: MIT
#include "zel/common.h"

#include <pthread.h>

#include <atomic>

namespace Zel {
namespace {

std::atomic<unsigned> initialize_calls{0};
pthread_once_t thread_support_once = PTHREAD_ONCE_INIT;
pthread_key_t thread_state_key;
std::atomic<bool> thread_support_ready{false};

// The per-thread state of the stack hangs off one process-wide key, made on first use.
void set_up_thread_support() {
  thread_support_ready = pthread_key_create(&thread_state_key, nullptr) == 0;
}

}  // namespace

void GlibThreadInitialize() {
  initialize_calls.fetch_add(1);
  pthread_once(&thread_support_once, set_up_thread_support);
}

unsigned GlibThreadInitializeCalls() {
  return initialize_calls.load();
}

bool GlibThreadSupportReady() {
  return thread_support_ready.load();
}

}  // namespace Zel

extern "C" unsigned zel_glib_thread_initialize_calls(void) {
  return Zel::GlibThreadInitializeCalls();
}
