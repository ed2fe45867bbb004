// SPDX-License-Identifier: MIT
#include "targets.h"

#include <errno.h>
#include <sys/stat.h>

#include "args.h"
#include "diagnostics.h"
#include "names.h"
#include "quote.h"

namespace zfa::cli {

std::vector<std::string> destinations(Session& s, const Command& c, const Args& args,
                                      size_t sources, bool follow_last) {
  const std::string& last = args.operands.back();
  StatReply seen = follow_last || args.has('t') ? s.helper->stat(last) : s.helper->lstat(last);
  const bool into = !args.has('T') && seen.result == 0 && S_ISDIR(seen.st.st_mode);
  if (!into && sources > 1) {
    if (args.has('T')) {
      usage_error(c, "extra operand " + quote(args.operands[2]));
    } else {
      // ln -n: a link DEST, even one that leads nowhere, is there and no directory.
      StatReply st = follow_last ? s.helper->stat(last) : seen;
      complain("target " + quote(last), st.result != 0 ? st.error : ENOTDIR);
    }
    return {};
  }
  // "DIR//" names its entries "DIR/NAME", as coreutils names them.
  const std::string dir = without_final_slashes(last);
  std::vector<std::string> out;
  for (size_t i = 0; i < sources; ++i)
    out.push_back(into ? inside(dir, base_name(args.operands[i])) : last);
  return out;
}

int take_target_directory(Session& s, const Command& c, Args& args, TargetCheck check) {
  const std::string* dir = args.value('t');
  if (dir == nullptr) return -1;
  // A second -t is refused where it comes.
  const bool ln = check == TargetCheck::each_first;
  bool seen = false;
  for (const auto& [key, value] : args.options) {
    if (key != 't') continue;
    if (seen) return complain(std::string(c.name) + ": " + kTwoTargets);
    seen = true;
    if (!ln) continue;
    StatReply st = s.helper->stat(value);
    if (st.result != 0) return complain("failed to access " + quote(value), st.error);
    if (!S_ISDIR(st.st.st_mode)) return complain("target " + quote(value) + " is not a directory");
  }
  // ln counts its operands before it looks at -T, cp and mv after.
  if (ln && args.operands.empty()) return usage_error(c, "missing file operand");
  if (args.has('T')) {
    return complain(std::string(c.name) + (ln ? ": cannot combine --target-directory and "
                                                "--no-target-directory"
                                              : ": cannot combine --target-directory (-t) and "
                                                "--no-target-directory (-T)"));
  }
  if (args.operands.empty() && !ln) return usage_error(c, "missing file operand");
  if (!ln) {
    StatReply st = s.helper->stat(*dir);
    if (st.result != 0) return complain("target directory " + quote(*dir), st.error);
    if (!S_ISDIR(st.st.st_mode)) return complain("target directory " + quote(*dir), ENOTDIR);
  }
  args.operands.push_back(*dir);
  return -1;
}

}  // namespace zfa::cli
