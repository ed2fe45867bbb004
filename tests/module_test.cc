// SPDX-License-Identifier: MIT
// The cipherboot module: what loading and unloading it does, what it exports and needs, and how
// the plug-in host sees it, in place and moved to another folder.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "zel/common.h"

// Examines a shared object from two sides: inside the test process with dlopen, dlsym and
// /proc/self/maps, and from outside by parsing what readelf prints or by running a host program on
// it. Both outside routes go through run(), which hands back the exit code and the two output
// streams; the readelf helpers then split that text into words and pick out columns. The
// in-process tests share one initialiser count with the rest of the process, so they compare it
// with a value read earlier, while each host run is a new process and can be held to an absolute
// count.
extern char** environ;

namespace zfa::test {
namespace {

namespace fs = std::filesystem;

const std::string kModule = ZEL_TEST_MODULE;
const std::string kHost = ZEL_TEST_HOST;
const std::string kTableSymbol = "__zel_plugins_table__";
// The mangled form of Zel::GlibThreadInitialize(). Symbol tables hold mangled names and readelf is
// run without demangling, so this is the spelling to compare with.
const std::string kInitialiseSymbol = "_ZN3Zel20GlibThreadInitializeEv";

// The module's three files by name, as they lie beside each other.
const std::vector<std::string> kModuleFiles = {fs::path(ZEL_TEST_MODULE).filename(),
                                               fs::path(ZEL_TEST_COMMON).filename(),
                                               fs::path(ZEL_TEST_CRYPTO).filename()};

// A program that could not be started leaves the defaults in place: status -1 and both texts
// empty.
struct Outcome {
  int status = -1;  // the exit code, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs a program to its end with its output and error output gathered in files.
Outcome run(const std::vector<std::string>& args) {
  TempDir scratch;
  // Files take any amount of output without a reader. With pipes the child could block on a full
  // one while this process sits in waitpid().
  const std::string out = scratch / "out", err = scratch / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The pointers refer to the strings in `args`, which outlive the spawn, and the array must end
  // with a null pointer.
  std::vector<char*> argv;
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  // The "p" form searches $PATH for a name without a slash, which is how plain "readelf" is found.
  // It returns the error number instead of setting errno, hence strerror(rc) below.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Outcome r;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(rc);
    return r;
  }
  int status;
  waitpid(pid, &status, 0);
  // A program killed by a signal keeps -1, so a crash can't pass for an expected exit code of 0 or
  // 1.
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

// Splits each output line at white space. The -W option keeps long symbol names whole and each
// entry on one line. Blank lines come back as empty rows, so callers check the size of a row
// before they index it.
std::vector<std::vector<std::string>> readelf_rows(const std::string& option,
                                                   const std::string& path) {
  Outcome r = run({"readelf", option, "-W", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string w; words >> w;)
      row.push_back(w);
    rows.push_back(row);
  }
  return rows;
}

struct DynamicSymbol {
  std::string type, bind, vis, section, name;
  unsigned long size;
};

// Rows of `readelf --dyn-syms`: "Num: Value Size Type Bind Vis Ndx Name", the name without its
// version ("__cxa_finalize@GLIBC_2.2.5").
std::vector<DynamicSymbol> dynamic_symbols(const std::string& path) {
  std::vector<DynamicSymbol> symbols;
  for (const auto& row : readelf_rows("--dyn-syms", path)) {
    // Only numbered entries with a name pass. The title line does not start with a word ending in
    // a colon, the heading does but is excluded as "Num:", and the null symbol at index 0 has no
    // name and so only seven words.
    if (row.size() < 8 || row[0].back() != ':' || row[0] == "Num:") continue;
    std::string name = row[7].substr(0, row[7].find('@'));
    symbols.push_back({row[3], row[4], row[5], row[6], name, std::stoul(row[2])});
  }
  return symbols;
}

// The dynamic section's NEEDED names in order, and its run path (RUNPATH or RPATH).
struct DynamicSection {
  std::vector<std::string> needed;
  std::vector<std::string> run_paths;
};

// Drops the first and last character without looking at them: "[libz.so.1]" becomes "libz.so.1". A
// word of fewer than two characters comes back unchanged.
std::string bracketed(const std::string& word) {
  return word.size() >= 2 ? word.substr(1, word.size() - 2) : word;
}

DynamicSection dynamic_section(const std::string& path) {
  DynamicSection d;
  for (const auto& row : readelf_rows("-d", path)) {
    // The rows wanted have five words, as in "0x0000000000000001 (NEEDED) Shared library:
    // [libz.so.1]"; the value is the last one.
    if (row.size() < 5) continue;
    if (row[1] == "(NEEDED)") d.needed.push_back(bracketed(row.back()));
    if (row[1] == "(RUNPATH)" || row[1] == "(RPATH)") d.run_paths.push_back(bracketed(row.back()));
  }
  return d;
}

// A sanitizer build makes the module import functions of the sanitizer's runtime. They say nothing
// about the module's own code, so the import test leaves them out.
bool is_sanitizer_runtime(const std::string& name) {
  for (const char* prefix : {"__asan", "__ubsan", "__lsan", "__sanitizer"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// The permissions ("r--p") of the mapping of this process that holds [address, address + size).
std::string mapping_permissions(const void* address, std::size_t size) {
  auto begin = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream words(line);
    std::string range, perms;
    words >> range >> perms;
    // A range reads like "7f10a000-7f10b000", in hexadecimal without a prefix, hence the explicit
    // base 16.
    auto low = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    auto high = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    // The upper bound is exclusive, so an object may end exactly on it: 40 bytes at 7f10afd8 end
    // at 7f10b000 and still fit. An object spread over two mappings matches neither, and the
    // result is then empty.
    if (low <= begin && begin + size <= high) return perms;
  }
  return "";
}

// Opens the module for the tests below, which close it themselves. RTLD_NOW resolves function
// references during the load, so a missing one shows up here as a null handle. The check in load()
// does not stop the caller, which is why each test asserts on the first handle it gets.
class ModuleLoad : public ::testing::Test {
 protected:
  void* load() {
    void* handle = dlopen(kModule.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    return handle;
  }
};

TEST_F(ModuleLoad, InitialiserRunsOnceAndNotAgainWhileLoaded) {
  const unsigned before = Zel::GlibThreadInitializeCalls();
  void* first = load();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Zel::GlibThreadInitializeCalls(), before + 1);
  EXPECT_TRUE(Zel::GlibThreadSupportReady());

  void* second = load();
  // Opening a loaded object again gives the same handle and only raises its reference count, so no
  // initialiser runs.
  EXPECT_EQ(second, first);
  EXPECT_EQ(Zel::GlibThreadInitializeCalls(), before + 1);
  // One dlclose() for each dlopen(). A reference left over would keep the module mapped, and the
  // unloading test, if it ran later in this process, would still find it loaded.
  dlclose(second);
  dlclose(first);
}

TEST_F(ModuleLoad, TableIsFortyZeroBytesInReadOnlyMemory) {
  void* handle = load();
  ASSERT_NE(handle, nullptr);
  auto table = static_cast<const unsigned char*>(dlsym(handle, kTableSymbol.c_str()));
  ASSERT_NE(table, nullptr) << dlerror();
  EXPECT_EQ(std::vector<unsigned char>(table, table + 40), std::vector<unsigned char>(40, 0));
  std::string perms = mapping_permissions(table, 40);
  ASSERT_EQ(perms.size(), 4u) << "no mapping holds the table";
  EXPECT_EQ(perms[0], 'r');
  // The second character is 'w' for a writable mapping and '-' otherwise. The mapping has to be
  // looked up before dlclose(), which may take it away.
  EXPECT_EQ(perms[1], '-') << "the table lies in a writable mapping: " << perms;
  dlclose(handle);
}

TEST_F(ModuleLoad, UnloadingRunsNothingAndUnmapsTheModule) {
  void* handle = load();
  ASSERT_NE(handle, nullptr);
  // Read after the load, since the load itself adds one call; from here on the count must stand
  // still.
  const unsigned loaded = Zel::GlibThreadInitializeCalls();
  ASSERT_EQ(dlclose(handle), 0) << dlerror();
  // RTLD_NOLOAD never loads anything: it gives a handle only if the object is already resident, so
  // null shows that it has gone.
  EXPECT_EQ(dlopen(kModule.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the module is still loaded, so its unloading was never seen";
  EXPECT_EQ(Zel::GlibThreadInitializeCalls(), loaded);
}

TEST(ModuleSymbols, ExportsThePluginTableAndNothingElse) {
  std::vector<std::string> exported;
  for (const auto& s : dynamic_symbols(kModule)) {
    // Undefined symbols are imports, and local ones can't be seen by other objects. Weak
    // definitions stay in, so a stray inline or template function that got exported would fail the
    // test.
    if (s.section == "UND" || s.bind == "LOCAL") continue;
    exported.push_back(s.name);
    if (s.name == kTableSymbol) {
      EXPECT_EQ(s.type, "OBJECT");
      EXPECT_EQ(s.bind, "GLOBAL");
      EXPECT_EQ(s.vis, "DEFAULT");
      EXPECT_EQ(s.size, 40u);
    }
  }
  EXPECT_EQ(exported, std::vector<std::string>{kTableSymbol});
}

// A destructor with an effect, or any exit-time handler, would import __cxa_atexit or atexit.
// The weak __cxa_finalize comes with every shared object's start-up files.
TEST(ModuleSymbols, ImportsOnlyTheInitialiserAndRegistersNoExitHandler) {
  std::set<std::string> functions;
  for (const auto& s : dynamic_symbols(kModule)) {
    // The type test also drops undefined symbols listed as NOTYPE, such as the weak __gmon_start__
    // from the start-up files.
    if (s.section != "UND" || s.type != "FUNC" || is_sanitizer_runtime(s.name)) continue;
    if (s.name == "__cxa_finalize" && s.bind == "WEAK") continue;
    functions.insert(s.name);
  }
  EXPECT_EQ(functions, std::set<std::string>{kInitialiseSymbol});
}

TEST(ModuleSymbols, NeedsTheMiddlewareLibrariesFirstAndFindsThemBesideItself) {
  std::vector<std::string> expected = {"libzelcrypto.so", "libzelcommon.so"};
  if (ZEL_TEST_FULL_LINK) {
    expected.insert(
        expected.end(),
        {"libssl.so.3", "libcrypto.so.3", "libxml2.so.", "libgiomm-2.68.so.", "libglibmm-2.68.so.",
         "libgio-2.0.so.", "libgobject-2.0.so.", "libglib-2.0.so.", "libsigc-3.0.so.", "libz.so."});
  }
  DynamicSection d = dynamic_section(kModule);
  // Each expected name (a prefix for the versioned ones) appears, in this order.
  auto next = d.needed.begin();
  for (const auto& name : expected) {
    // The search resumes just after the previous match, so other libraries may stand in between
    // but a swapped pair fails. A name ending in a dot is a prefix: "libz.so." accepts
    // "libz.so.1".
    next = std::find_if(next, d.needed.end(), [&](const std::string& n) {
      return name.back() == '.' ? n.starts_with(name) : n == name;
    });
    ASSERT_NE(next, d.needed.end()) << name << " is missing or out of order";
    ++next;
  }
  // The loader replaces $ORIGIN with the folder of the object that carries it, so the libraries
  // are looked for beside the module wherever it lies.
  EXPECT_EQ(d.run_paths, std::vector<std::string>{"$ORIGIN"});
}

TEST(PluginHost, ReportsNoPluginsAndOneInitialisation) {
  const std::vector<std::vector<std::string>> option_sets = {
      {}, {"--twice"}, {"--twice", "--unload"}};
  for (const auto& options : option_sets) {
    std::vector<std::string> args = {kHost};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(kModule);
    Outcome r = run(args);
    SCOPED_TRACE(::testing::PrintToString(options));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(kModule + ": 0 plug-ins\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("thread initialisation: 1 call\n"), std::string::npos) << r.out;
  }
}

TEST(PluginHost, CountsDescriptorsUpToTheZeroEntry) {
  Outcome r = run({kHost, ZEL_TEST_TWO_PLUGINS});
  EXPECT_EQ(r.status, 0) << r.err;
  // Compares the whole output, so any further line from the host would fail here, unlike in the
  // tests that search for a piece of text.
  EXPECT_EQ(r.out, std::string(ZEL_TEST_TWO_PLUGINS) + ": 2 plug-ins\n");
}

TEST(PluginHost, ModuleMovedWithItsLibrariesLoadsThem) {
  TempDir moved;
  for (const auto& name : kModuleFiles)
    fs::copy_file(fs::path(kModule).parent_path() / name, moved / name);
  Outcome r = run({kHost, moved / kModuleFiles[0]});
  EXPECT_EQ(r.status, 0) << r.err;
  // The copies in the build folder still exist, so a successful load alone would not prove which
  // one was used; the printed path does.
  EXPECT_NE(r.out.find("common library: " + (moved / kModuleFiles[1]) + "\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(": 0 plug-ins\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("thread initialisation: 1 call\n"), std::string::npos) << r.out;
}

// With the common library opened by the host beforehand, its count shows whether any of the
// module's code ran before the load failed.
TEST(PluginHost, MissingLibraryFailsInTheLoaderBeforeModuleCodeRuns) {
  struct Case {
    std::string missing;
    bool open_common_first;
  };
  // These names must equal the file names in kModuleFiles. Otherwise nothing is left out of the
  // copy. The second case can't open the common library first, as that is the one withheld.
  const Case cases[] = {{"libzelcrypto.so", true}, {"libzelcommon.so", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    TempDir moved;
    for (const auto& name : kModuleFiles) {
      if (name != c.missing) fs::copy_file(fs::path(kModule).parent_path() / name, moved / name);
    }
    const std::string module = moved / kModuleFiles[0];
    std::vector<std::string> args = {kHost};
    if (c.open_common_first) args.insert(args.end(), {"--common", moved / kModuleFiles[1]});
    args.push_back(module);
    Outcome r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot load '" + module + "': "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.missing + ": cannot open shared object file"), std::string::npos)
        << r.err;
    // No mention of plug-ins means the host never got as far as counting them.
    EXPECT_EQ(r.out.find("plug-in"), std::string::npos) << r.out;
    if (c.open_common_first) {
      EXPECT_NE(r.out.find("thread initialisation: 0 calls\n"), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace zfa::test
