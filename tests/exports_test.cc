// SPDX-License-Identifier: MIT
// libzfa exports its public names and nothing else: no internal class, no instantiation of a
// standard template that a program could come to bind to.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::string> exported_symbols() {
  std::vector<std::string> names;
  // Lists the dynamic symbols that the library itself defines, leaving out those it imports. If nm
  // cannot be started the list stays empty, which the test reports as a failure.
  FILE* nm = popen("nm -D --defined-only --demangle '" ZFA_TEST_LIBRARY "'", "r");
  if (nm == nullptr) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, nm) != nullptr) {
    std::string s(line);
    s.erase(s.find_last_not_of('\n') + 1);
    // "ADDRESS TYPE NAME@@VERSION"
    auto type = s.find(' ');
    if (type == std::string::npos) continue;
    // Only the first two spaces separate columns, as demangled names contain spaces themselves:
    // "0010 V vtable for zfa::X@@ZFA_0" yields "vtable for zfa::X".
    std::string name = s.substr(s.find(' ', type + 1) + 1);
    names.push_back(name.substr(0, name.find('@')));
  }
  pclose(nm);
  return names;
}

TEST(Exports, OnlyThePublicNamesAreExported) {
  const std::vector<std::string> names = exported_symbols();
  ASSERT_FALSE(names.empty()) << "nm listed nothing for " ZFA_TEST_LIBRARY;
  const char* const kPublic[] = {
      "zfa::Helper::",
      "zfa::Request::",
      "zfa::Reply::",
      "zfa::ExitStatus::",
      "zfa::ChannelError::",
      "zfa::default_helper_program",
      "zfa::resolve_identity",
      "typeinfo for zfa::ChannelError",
      "typeinfo name for zfa::ChannelError",
      "vtable for zfa::ChannelError",
      "ZFA_0",
  };
  bool saw_start = false;
  for (const std::string& name : names) {
    bool allowed = false;
    // rfind with position 0 matches at the start of the name only.
    for (const char* prefix : kPublic)
      allowed = allowed || name.rfind(prefix, 0) == 0;
    EXPECT_TRUE(allowed) << "exported: " << name;
    // A nested name such as "zfa::Helper::Impl::run" would pass the prefix test, so it is refused
    // separately.
    EXPECT_EQ(name.find("Impl"), std::string::npos) << "exported: " << name;
    saw_start = saw_start || name.rfind("zfa::Helper::start(", 0) == 0;
  }
  EXPECT_TRUE(saw_start) << "the public API is missing from the list";
}

}  // namespace
