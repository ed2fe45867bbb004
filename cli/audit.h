// SPDX-License-Identifier: MIT
// zfa --audit: one JSON line per request, appended to a file or written to standard error.
#pragma once

#include <string>

#include "zfa/client.h"

namespace zfa::cli {

// One record as a JSON object on one line, with its newline. Paths are JSON strings, their bytes
// that are not UTF-8 each shown as U+FFFD; when a path has such bytes, "paths_base64" holds every
// path's exact bytes in base64, in the same order. The request's numbers (and the reply's) are
// the members of "numbers", by their names, a "mode" also in octal as "mode_octal" ("0755"). The
// error number comes with its name ("error":17,"error_name":"EEXIST"; null for 0 or an unknown).
std::string audit_json(const AuditRecord& record);

// The audit hook that appends each record to `file` ("-": standard error). An existing file must
// be a regular file of one name, owned by zfa's real user, that no one else may write, and is
// opened without following a final link; a missing one is created exclusively with mode 0600.
// Throws, saying why, when the file is refused or cannot be opened. A record that
// cannot be written throws, which ends the conversation: nothing runs unaudited.
AuditFn audit_to(const std::string& file);

}  // namespace zfa::cli
