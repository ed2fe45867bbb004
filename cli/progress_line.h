// SPDX-License-Identifier: MIT
// The one progress line on the terminal's standard error (see ProgressReport), cleared by every
// message before it goes there; the next update draws it again.
#pragma once

#include <string>

namespace zfa::cli {

// `line` (it begins with "\r\033[K") on standard error, in place of the line there.
void draw_progress_line(const std::string& line);
// Whether a progress line is drawn now.
bool progress_line_drawn();
// Clears the progress line, if one is drawn.
void clear_progress_line();

}  // namespace zfa::cli
