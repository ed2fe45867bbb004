// SPDX-License-Identifier: MIT
// What a module offers the plug-in host: a table of plug-in descriptors exported under the
// name __zel_plugins_table__, ended by an entry whose bytes are all zero.
#pragma once

#include <cstdint>

namespace Zel {

struct PluginDescriptor {
  const char* name;           // the plug-in's name, NUL-terminated
  std::uint32_t abi_version;  // the host interface the plug-in was built against
  std::uint32_t flags;        // reserved, zero
  void* (*create)();          // makes an instance
  void (*destroy)(void*);     // ends an instance made by create
  const void* reserved;       // zero
};

static_assert(sizeof(PluginDescriptor) == 40, "the host reads descriptors 40 bytes apart");

inline constexpr const char* kPluginsTableSymbol = "__zel_plugins_table__";

}  // namespace Zel
