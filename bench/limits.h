// SPDX-License-Identifier: MIT
// The limits: what the same work costs without a server in between.
#pragma once

#include <string>
#include <vector>

#include "bench.h"

namespace bench {

// Two processes bouncing a 16-byte message over a pair of pipes; round trips per second, and
// the latency of each round trip in microseconds when asked.
double pipe_ping_pong(const Config& c, int rounds, std::vector<double>* latencies_us);

// Two processes moving `bytes` through one pipe of the client's capacity in the best write
// size; bytes per second. `to_parent` sends them towards the parent (as a read reply travels).
double pipe_stream(const Config& c, uint64_t bytes, bool to_parent);

double in_process_stat(const std::string& path, int calls);                   // calls per second
double in_process_readdir(const std::string& dir, int* entries);              // entries per second
double copy_file_range_loop(const std::string& from, const std::string& to);  // bytes/s

}  // namespace bench
