// SPDX-License-Identifier: MIT
// How many REQ_READDIRs a listing keeps in flight: each one past the end is a request wasted,
// each round of replies waited for a context switch, on one processor two.
#pragma once

#include <stddef.h>

#include <algorithm>

namespace zfa::internal {

// Eight at first, then half as many as the entries answered so far ("." and ".." included), up
// to the pipeline's window: a small folder ends with a few requests past its end, one that turns
// out larger gets a window that grows by half each round, and wastes at most half of what it
// held. Against four at first and sixteen after eight names: 1 % fewer READDIRs and 4 % less time
// for find -name over 2,000 folders of 24 entries on one processor.
constexpr size_t kFirstReadsAhead = 8;
constexpr size_t kMostReadsAhead = 64;

constexpr size_t reads_ahead(size_t answered) {
  return std::clamp(answered / 2, kFirstReadsAhead, kMostReadsAhead);
}

}  // namespace zfa::internal
