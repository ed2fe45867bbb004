// SPDX-License-Identifier: MIT
// zel-plugin-host: loads modules by path, the way the middleware's host does, and reports what
// each declares and how often the common library's thread set-up was asked for.
//
//   zel-plugin-host [--twice] [--unload] [--common LIBRARY] MODULE...
//
// --twice   opens each module a second time while it is still open
// --unload  closes each module after reading its table
// --common  opens the common library first, so the count can be read even when a module fails
#include <dlfcn.h>
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zel/plugin.h"

namespace {

constexpr const char* kProgram = "zel-plugin-host";
constexpr const char* kCallsSymbol = "zel_glib_thread_initialize_calls";

struct Settings {
  bool twice = false;
  bool unload = false;
  const char* common = nullptr;
  std::vector<const char*> modules;
};

using CallsFunction = unsigned (*)();

// The common library, held open so its count stays readable after modules are closed.
struct Common {
  void* handle = nullptr;
  CallsFunction calls = nullptr;
};

void usage(FILE* out) {
  std::fprintf(out, "usage: %s [--twice] [--unload] [--common LIBRARY] MODULE...\n", kProgram);
}

bool parse(int argc, char** argv, Settings& settings) {
  static const option options[] = {{"twice", no_argument, nullptr, 't'},
                                   {"unload", no_argument, nullptr, 'u'},
                                   {"common", required_argument, nullptr, 'c'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "", options, nullptr)) != -1) {
    switch (c) {
      case 't':
        settings.twice = true;
        break;
      case 'u':
        settings.unload = true;
        break;
      case 'c':
        settings.common = optarg;
        break;
      case 'h':
        usage(stdout);
        std::exit(0);
      default:
        return false;
    }
  }
  for (int i = optind; i < argc; ++i)
    settings.modules.push_back(argv[i]);
  return !settings.modules.empty();
}

bool is_end(const unsigned char* entry) {
  static const unsigned char zero[sizeof(Zel::PluginDescriptor)] = {};
  return std::memcmp(entry, zero, sizeof zero) == 0;
}

std::size_t count_plugins(const unsigned char* table) {
  std::size_t n = 0;
  while (!is_end(table + n * sizeof(Zel::PluginDescriptor)))
    ++n;
  return n;
}

// Takes hold of the common library that `scope` (a module or the library itself) brings in.
void hold_common(void* scope, Common& common) {
  if (common.handle != nullptr) return;
  auto calls = reinterpret_cast<CallsFunction>(dlsym(scope, kCallsSymbol));
  Dl_info info;
  if (calls == nullptr || dladdr(reinterpret_cast<void*>(calls), &info) == 0) return;
  common.handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (common.handle == nullptr) return;
  common.calls = calls;
  std::printf("common library: %s\n", info.dli_fname);
}

void report_calls(const Common& common) {
  if (common.calls == nullptr) return;
  unsigned n = common.calls();
  std::printf("thread initialisation: %u call%s\n", n, n == 1 ? "" : "s");
}

bool load(const char* path, const Settings& settings, Common& common) {
  std::vector<void*> handles;
  for (int i = 0; i < (settings.twice ? 2 : 1); ++i) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "%s: cannot load '%s': %s\n", kProgram, path, dlerror());
      return false;
    }
    handles.push_back(handle);
  }
  hold_common(handles.front(), common);
  auto table = static_cast<const unsigned char*>(dlsym(handles.front(), Zel::kPluginsTableSymbol));
  if (table == nullptr) {
    std::fprintf(stderr, "%s: '%s' has no plug-in table: %s\n", kProgram, path, dlerror());
    return false;
  }
  std::size_t n = count_plugins(table);
  std::printf("%s: %zu plug-in%s\n", path, n, n == 1 ? "" : "s");
  if (settings.unload) {
    for (void* handle : handles)
      dlclose(handle);
    std::printf("%s: unloaded\n", path);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parse(argc, argv, settings)) {
    usage(stderr);
    return 2;
  }
  Common common;
  if (settings.common != nullptr) {
    void* handle = dlopen(settings.common, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "%s: cannot load '%s': %s\n", kProgram, settings.common, dlerror());
      return 1;
    }
    hold_common(handle, common);
  }
  for (const char* path : settings.modules) {
    if (!load(path, settings, common)) {
      report_calls(common);
      return 1;
    }
  }
  report_calls(common);
  return 0;
}
