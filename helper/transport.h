// SPDX-License-Identifier: MIT
// The transport under the codec: exact transfers over the channel's two descriptors, each step
// after a readiness wait, and reply steps that never wait in the kernel, so that the step limit
// holds for every one of them.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "state.h"

// The most pieces one gathered write takes: a reply's header, result and error, then up to two
// blocks.
inline constexpr int kMostPieces = 5;

// Looks at the reply descriptor once, before any identity switch, to choose how its write steps
// are kept from waiting in the kernel (a character device is reopened for that).
void prepare_channel(Channel& c);

// Reads exactly n bytes from the request descriptor. The wait for a request's first byte
// (sread_start) has no limit; every later step must come within the step limit.
bool read_exact(Channel& c, void* dst, uint64_t n);

// Writes the pieces (at most kMostPieces) in order to the reply descriptor, one gathered write
// per step, each within the step limit; the pieces are used up as they go.
bool write_pieces(Channel& c, iovec* v, int count);
