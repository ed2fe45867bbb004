// SPDX-License-Identifier: MIT
#include "identity.h"

#include <stdexcept>
#include <system_error>

#include "zfa/client.h"

namespace zfa::cli {

bool resolve_identity(const std::string& text, Identity& id, std::string& why) {
  try {
    const zfa::Identity resolved = zfa::resolve_identity(text);
    id.uid = resolved.uid;
    id.gid = resolved.gid;
    return true;
  } catch (const std::invalid_argument& e) {
    why = e.what();
  } catch (const std::system_error& e) {
    why = e.what();
  }
  return false;
}

}  // namespace zfa::cli
