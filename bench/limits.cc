// SPDX-License-Identifier: MIT
#include "limits.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace bench {

namespace {

// errno must still hold the failed call's code on entry, so call this straight after the failure,
// with no cleanup in between that could overwrite it.
[[noreturn]] void fail_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A pipe may hand over fewer bytes than asked for, so the loop moves p on and shrinks n until
// nothing is left: for n = 16, reads of 10 and 6 end it. End of file and an error both give false,
// even when part of the message has already arrived.
bool read_full(int fd, void* dst, size_t n) {
  auto* p = static_cast<char*>(dst);
  while (n > 0) {
    ssize_t k = read(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool write_full(int fd, const void* src, size_t n) {
  auto* p = static_cast<const char*>(src);
  while (n > 0) {
    ssize_t k = write(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

void reap(pid_t pid) {
  int ws;
  // A signal can interrupt the wait, and only then is it repeated. The child's exit status is
  // dropped, so callers have to notice a failed child by other means.
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
}

// The capacity that the client library gives its pipes.
int client_pipe_capacity() {
  int p[2];
  if (pipe(p) != 0) fail_errno("pipe");
  int size = 0;
  FILE* f = fopen("/proc/sys/fs/pipe-max-size", "r");
  if (f != nullptr) {
    if (fscanf(f, "%d", &size) != 1) size = 0;
    fclose(f);
  }
  if (size > 0) fcntl(p[0], F_SETPIPE_SZ, size);
  // Asked back from the kernel, which rounds a requested size up and may refuse it. When no size
  // could be read, this is the default capacity.
  int got = fcntl(p[0], F_GETPIPE_SZ);
  close(p[0]);
  close(p[1]);
  return got;
}

// One stream of `bytes` through a pipe written `write_size` bytes at a time.
double stream_once(const Config& c, uint64_t bytes, size_t write_size, bool to_parent) {
  int p[2];
  if (pipe(p) != 0) fail_errno("pipe");
  fcntl(p[0], F_SETPIPE_SZ, client_pipe_capacity());
  std::vector<char> buf(write_size, 'x');
  // Prepared before the fork but called only in the child, so the parent's own placement stays as
  // it was.
  auto pin = server_pinning(c);
  pid_t pid = fork();
  if (pid < 0) fail_errno("fork");
  if (pid == 0) {
    pin();
    if (to_parent) {
      close(p[0]);
      // The last write is cut to what remains: 100 bytes in writes of 64 go out as 64 and then 36.
      for (uint64_t done = 0; done < bytes; done += write_size)
        if (!write_full(p[1], buf.data(), std::min<uint64_t>(write_size, bytes - done))) _exit(1);
    } else {
      // The child must drop its copy of the write end, or its read would never see end of file
      // once the parent closes its own.
      close(p[1]);
      while (read(p[0], buf.data(), buf.size()) > 0) {
      }
    }
    // _exit skips the stdio flush, so output the parent had buffered before the fork is not
    // printed a second time.
    _exit(0);
  }
  auto t0 = Clock::now();
  if (to_parent) {
    close(p[1]);
    uint64_t got = 0;
    for (ssize_t k; (k = read(p[0], buf.data(), buf.size())) > 0;)
      got += static_cast<uint64_t>(k);
    close(p[0]);
    reap(pid);
    // The count is what reveals a child that stopped early, since reap() ignores its exit status.
    if (got != bytes) throw std::runtime_error("pipe stream lost bytes");
  } else {
    close(p[0]);
    for (uint64_t done = 0; done < bytes; done += write_size)
      write_full(p[1], buf.data(), std::min<uint64_t>(write_size, bytes - done));
    close(p[1]);
    // Waiting before the clock is read makes the time include the child draining what is still in
    // the pipe.
    reap(pid);
  }
  return static_cast<double>(bytes) / seconds_since(t0);
}

}  // namespace

double pipe_ping_pong(const Config& c, int rounds, std::vector<double>* latencies_us) {
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) fail_errno("pipe");
  auto pin = server_pinning(c);
  pid_t pid = fork();
  if (pid < 0) fail_errno("fork");
  if (pid == 0) {
    pin();
    close(down[1]);
    close(up[0]);
    char msg[16];
    while (read_full(down[0], msg, sizeof msg) && write_full(up[1], msg, sizeof msg)) {
    }
    _exit(0);
  }
  close(down[0]);
  close(up[1]);
  char msg[16] = {};
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto r0 = Clock::now();
    if (!write_full(down[1], msg, sizeof msg) || !read_full(up[0], msg, sizeof msg))
      throw std::runtime_error("ping-pong broke");
    if (latencies_us != nullptr)
      latencies_us->push_back(std::chrono::duration<double, std::micro>(Clock::now() - r0).count());
  }
  // Taken before the pipes are closed and the child is reaped, so the teardown does not count.
  double rate = rounds / seconds_since(t0);
  // This close ends the child's loop with end of file. Reaping first would wait forever on a child
  // that is still reading.
  close(down[1]);
  close(up[0]);
  reap(pid);
  return rate;
}

double pipe_stream(const Config& c, uint64_t bytes, bool to_parent) {
  // The best write size, picked on a quarter of the bytes.
  static const size_t sizes[] = {size_t{64} << 10, size_t{256} << 10, size_t{1} << 20,
                                 size_t{10} << 20};
  size_t best = sizes[0];
  double best_rate = 0;
  for (size_t s : sizes) {
    // At least one full write is tried: for 8 MiB in total, a quarter is 2 MiB, so the 10 MiB size
    // is tested on 10 MiB instead.
    double r = stream_once(c, std::max<uint64_t>(bytes / 4, s), s, to_parent);
    if (r > best_rate) {
      best_rate = r;
      best = s;
    }
  }
  return median_of(c.reps, [&] { return stream_once(c, bytes, best, to_parent); });
}

double in_process_stat(const std::string& path, int calls) {
  struct stat st;
  auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i)
    if (stat(path.c_str(), &st) != 0) fail_errno("stat");
  return calls / seconds_since(t0);
}

double in_process_readdir(const std::string& dir, int* entries) {
  auto t0 = Clock::now();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) fail_errno("opendir");
  int n = 0;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    // The count includes "." and ".." where readdir returns them, and the clock covers opening the
    // directory and copying the names.
    names.emplace_back(e->d_name);
    ++n;
  }
  closedir(d);
  if (entries != nullptr) *entries = n;
  return n / seconds_since(t0);
}

double copy_file_range_loop(const std::string& from, const std::string& to) {
  auto t0 = Clock::now();
  int in = open(from.c_str(), O_RDONLY);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) fail_errno("open");
  uint64_t total = 0;
  // With null offsets, each call reads and advances both files' own positions, so the loop resumes
  // where the last call stopped, asking for up to 1 GiB at a time.
  for (ssize_t k; (k = copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0)) > 0;)
    total += static_cast<uint64_t>(k);
  close(out);
  close(in);
  return static_cast<double>(total) / seconds_since(t0);
}

}  // namespace bench
