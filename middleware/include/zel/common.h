// SPDX-License-Identifier: MIT
// The middleware's common library (stand-in): thread support of the GLib stack.
#pragma once

namespace Zel {

// Makes the thread support of the GLib stack ready. The set-up happens once per process, however
// often this is called and from however many threads.
void GlibThreadInitialize();

// How many times GlibThreadInitialize() has been called in this process.
unsigned GlibThreadInitializeCalls();

// Whether the once-per-process set-up has been done and succeeded.
bool GlibThreadSupportReady();

}  // namespace Zel

// The call count under a plain C name, for hosts that look it up at run time with dlsym.
extern "C" unsigned zel_glib_thread_initialize_calls(void);
