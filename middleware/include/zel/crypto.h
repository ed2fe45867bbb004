// SPDX-License-Identifier: MIT
// The middleware's crypto library (stand-in). Modules link it so that the loader maps it into
// the host; nothing here is needed by them.
#pragma once

namespace Zel {

// A short description of the library, for diagnostics.
const char* CryptoLibraryDescription();

}  // namespace Zel
