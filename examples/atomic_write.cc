// SPDX-License-Identifier: MIT
// A parent of zel-file-access in a few lines: writes a file into a directory as the directory's
// owner, atomically (a temporary name, then a rename), and lists the directory.
//
//   atomic_write [--helper PATH] DIR [TEXT]
//
// Run as root it can write into any user's directory, with that user's rights; run as anyone
// else it writes as that user. The helper is the one installed beside the library
// (zfa::default_helper_program()) unless --helper names another.
#include <errno.h>
#include <zfa/client.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int fail(const char* what, const std::string& path, int error) {
  std::fprintf(stderr, "atomic_write: %s '%s': %s\n", what, path.c_str(), std::strerror(error));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  zfa::Options options;
  if (argc >= 3 && std::strcmp(argv[1], "--helper") == 0) {
    options.program = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: atomic_write [--helper PATH] DIR [TEXT]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string text = argc == 3 ? argv[2] : "written through zel-file-access\n";
  try {
    zfa::Helper helper = zfa::Helper::start(options);

    // Take the directory owner's identity: from here on the platform checks that user's rights.
    zfa::StatReply st = helper.stat(dir);
    if (!st.ok()) return fail("cannot stat", dir, st.error);
    zfa::Status s = helper.set_identity(st.st.st_uid, st.st.st_gid);
    if (!s.ok()) return fail("cannot switch to the owner of", dir, s.error);

    // Readers see either the old file or the whole new one, never a part.
    zfa::DataReply tmp = helper.mkstemp(dir + "/.greeting.XXXXXX", 0644);
    if (tmp.result < 0) return fail("cannot create a file in", dir, tmp.error);
    zfa::WriteReply written = helper.write_file(text);
    zfa::Status closed = helper.close();
    if (!written.complete(text) || !closed.ok()) {
      helper.unlink(tmp.data);
      int error = written.error != 0 ? written.error : closed.error != 0 ? closed.error : EIO;
      return fail("cannot write", tmp.data, error);
    }
    const std::string target = dir + "/greeting.txt";
    s = helper.rename(tmp.data, target);
    if (!s.ok()) {
      helper.unlink(tmp.data);
      return fail("cannot rename to", target, s.error);
    }

    zfa::ListReply listing = helper.list_directory(dir);
    if (!listing.ok()) return fail("cannot list", dir, listing.error);
    for (const std::string& name : listing.names)
      std::printf("%s\n", name.c_str());
    return 0;
  } catch (const std::exception& e) {  // zfa::ChannelError, or the helper did not start
    std::fprintf(stderr, "atomic_write: %s\n", e.what());
    return 1;
  }
}
