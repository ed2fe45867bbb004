// SPDX-License-Identifier: MIT
// The DEST of cp, mv and ln: what -t DIRECTORY and -T make of the operands, and the names that
// SOURCE... DEST give each source, as those programs word it.
#pragma once

#include <string>
#include <vector>

#include "args.h"

namespace zfa::cli {

// What mv, cp and ln say of a second -t.
inline constexpr const char* kTwoTargets = "multiple target directories specified";

// The names that SOURCE... DEST (the operands) make: DEST itself for one source when DEST is no
// directory (or with -T), else DEST/SOURCE's last name for each. Empty after a diagnostic.
// With `follow_last` false, a symbolic link DEST is a plain name even when it leads to a
// directory (ln -n).
std::vector<std::string> destinations(Session& session, const Command& command, const Args& args,
                                      size_t sources, bool follow_last = true);

// When -t DIRECTORY is looked at: after the operands are counted (cp, mv), or each as it comes,
// before they are counted, in ln's words.
enum class TargetCheck { after_count, each_first };

// -t DIR (key 't'): DIR goes last among the operands, as DEST, after it is checked to be a
// directory; -1 when the command goes on, else its status after the diagnostic.
int take_target_directory(Session& session, const Command& command, Args& args,
                          TargetCheck check = TargetCheck::after_count);

}  // namespace zfa::cli
