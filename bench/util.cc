// SPDX-License-Identifier: MIT
// Timing, placement, processes and scratch files.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "bench.h"

namespace bench {

const char* placement_name(Placement p) {
  switch (p) {
    case Placement::same:
      return "same";
    case Placement::split:
      return "split";
    case Placement::free:
      return "free";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler can warn
  // when a new Placement is not handled above.
  return "?";
}

bool Config::have_sftp() const {
  return access(sftp_server.c_str(), X_OK) == 0;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Takes its argument by value, so the sort leaves the caller's order alone. An even count gives
// the mean of the middle two: {9, 1, 4, 2} sorts to 1, 2, 4, 9 and yields 3. No samples give NAN.
double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The caller must have sorted the samples in ascending order; `p` is a fraction, 0.99 for the 99th
// percentile.
double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return NAN;
  // Adding 0.5 rounds to the nearest index: 10 samples at 0.99 give 8.91 + 0.5, cut to 9, the last
  // one. The min below keeps a `p` above 1 inside the vector.
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

double median_of(int reps, const std::function<double()>& fn) {
  std::vector<double> v;
  for (int i = 0; i < reps; ++i)
    v.push_back(fn());
  return median(v);
}

void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Setting every bit lifts an earlier pin; Linux ignores the bits of processors that the machine
  // does not have.
  if (cpu < 0) {
    for (int i = 0; i < CPU_SETSIZE; ++i)
      CPU_SET(i, &set);
  } else {
    CPU_SET(cpu, &set);
  }
  sched_setaffinity(0, sizeof set, &set);
}

namespace {
// Read before main, so before any placement.
const cpu_set_t kStartupProcessors = [] {
  cpu_set_t s;
  CPU_ZERO(&s);
  sched_getaffinity(0, sizeof s, &s);
  return s;
}();
}  // namespace

const cpu_set_t& startup_processors() {
  return kStartupProcessors;
}

void pin_parent(const Config& c) {
  // The -1 matters when all placements run in turn: free comes after split, and without it the
  // parent would stay pinned.
  pin_to(c.placement == Placement::free ? -1 : c.parent_cpu);
}

// The hook captures just the number, so it does not depend on `c` living on. It has to run in the
// child, since pin_to acts on its caller. Under free it passes -1, which undoes any pin inherited
// through fork.
std::function<void()> server_pinning(const Config& c) {
  int cpu = -1;
  if (c.placement == Placement::same) cpu = c.parent_cpu;
  if (c.placement == Placement::split) cpu = c.server_cpu;
  return [cpu] { pin_to(cpu); };
}

double run_command(const Config& c, const std::vector<std::string>& argv, const char* output,
                   const char* errors) {
  std::vector<char*> args;
  // These pointers borrow the strings in `argv`, which outlive the call; execvp wants a list ended
  // by a null pointer. `argv` needs at least the program name.
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto pin = server_pinning(c);
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    pin();
    if (output != nullptr) {
      // O_CLOEXEC closes the original descriptor at exec, while the copy made by dup2 does not
      // carry the flag and stays open as standard output.
      int fd = ::open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(127);
    }
    if (errors != nullptr) {
      int fd = ::open(errors, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(127);
    }
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio flushing, so output buffered by the parent before
    // the fork is not written twice.
    _exit(127);
  }
  int ws;
  // Retries when a signal interrupts the wait, so the time is taken only once the child has ended.
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  double s = seconds_since(t0);
  // Death by a signal, a nonzero status and a failed exec (127) all throw, so no time is returned
  // for a command that did not succeed.
  if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0)
    throw std::runtime_error(argv[0] + std::string(" failed"));
  return s;
}

void make_file(const std::string& path, uint64_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  std::vector<char> chunk(1 << 20);
  for (size_t i = 0; i < chunk.size(); ++i)
    chunk[i] = static_cast<char>(i * 131 + 7);
  for (uint64_t done = 0; done < size;) {
    // The last piece is cut to what remains: 2.5 MiB goes out as 1, 1 and 0.5 MiB. Size 0 skips
    // the loop and leaves an empty file.
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
    ssize_t k = write(fd, chunk.data(), n);
    if (k <= 0) throw std::system_error(errno, std::generic_category(), "write " + path);
    // Advances by what write() took, so a short write is continued by the next pass.
    done += static_cast<uint64_t>(k);
  }
  close(fd);
}

void make_tree(const std::string& root, int dirs, int files) {
  mkdir(root.c_str(), 0755);
  for (int d = 0; d < dirs; ++d) {
    std::string dir = root + "/d" + std::to_string(d);
    mkdir(dir.c_str(), 0755);
    // File f lands in directory f % dirs. With 200 directories and 20000 files, d3 holds f3, f203,
    // f403 and so on, 100 in all.
    for (int f = d; f < files; f += dirs) {
      std::string p = dir + "/f" + std::to_string(f);
      int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + p);
      close(fd);
    }
  }
}

// A chain of directories "l", each with a file beside the next level, made through descriptors:
// it can be deeper than any path.
void make_chain(const std::string& root, int levels) {
  mkdir(root.c_str(), 0755);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  // With 3 levels this makes root/l/l/l, with a file "f" in each directory except the deepest.
  // Each step closes the descriptor it leaves, so the number held open does not grow with the
  // depth.
  for (int i = 0; i < levels && fd >= 0; ++i) {
    mkdirat(fd, "l", 0755);
    const int file = openat(fd, "f", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file >= 0) close(file);
    const int next = openat(fd, "l", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "make_chain " + root);
  close(fd);
}

// Entries already there are kept, so the count is exact only if the directory was absent or empty
// before.
void make_flat_dir(const std::string& path, int entries) {
  mkdir(path.c_str(), 0755);
  for (int i = 0; i < entries; ++i) {
    std::string p = path + "/entry-" + std::to_string(i);
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + p);
    close(fd);
  }
}

// A tree shaped like /usr/include: a broad top (a tenth of the files and the first directories),
// directories four to a parent below it down to five levels and more, the other files spread
// over every directory, sizes from 0 to 8 KiB, a symbolic link every 300 files. The same
// arguments make the same tree.
void make_include_like_tree(const std::string& root, int dirs, int files) {
  mkdir(root.c_str(), 0755);
  std::vector<std::string> paths = {root};
  for (int d = 1; d < dirs; ++d) {
    // Directories 1-24 sit in the root; after that 25-28 go into dir1, 29-32 into dir2, and so on.
    // The parent's number is always lower than d, so its path is already in `paths`.
    const int parent = d <= 24 ? 0 : (d - 25) / 4 + 1;
    paths.push_back(paths[static_cast<size_t>(parent)] + "/dir" + std::to_string(d));
    if (mkdir(paths.back().c_str(), 0755) != 0 && errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), "mkdir " + paths.back());
  }
  const std::string data(8192, 'i');
  for (int f = 0; f < files; ++f) {
    // With 856 directories and 8746 files, files 0-873 go to the root, and file 874 goes to 874 %
    // 856, which is dir18.
    const size_t d = f < files / 10 ? 0 : static_cast<size_t>(f) % paths.size();
    const std::string p = paths[d] + "/file" + std::to_string(f) + ".h";
    if (f % 300 == 299) {
      if (symlink("file0.h", p.c_str()) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "symlink " + p);
      continue;
    }
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + p);
    // Scatters the sizes over 0 to 8191 without a random source: file 0 is empty, file 1 has 6577
    // bytes and file 2 has 4962.
    const size_t n = static_cast<size_t>(f) * 2654435761u % data.size();
    const bool written = write(fd, data.data(), n) == static_cast<ssize_t>(n);
    // Closed before the check, so that the throw does not leak the descriptor.
    close(fd);
    if (!written) throw std::runtime_error("cannot write " + p);
  }
}

void remove_all(const std::string& path) {
  // The error_code overload reports file errors through `ec`, which is dropped, so a missing path
  // or a failed removal does not throw.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void drop_file(const std::string& path) {
  unlink(path.c_str());
}

long peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // stol skips the blanks after the colon and stops at the unit, so "VmHWM:   1234 kB" gives
    // 1234. The process must still be running: an exited one has no such line, and the result is
    // then -1.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace bench
