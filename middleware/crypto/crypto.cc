// SPDX-License-Identifier: MIT
#include "zel/crypto.h"

namespace Zel {

const char* CryptoLibraryDescription() {
  return "zelcrypto (stand-in)";
}

}  // namespace Zel
