// SPDX-License-Identifier: MIT
#pragma once

#include "state.h"

// Serves requests until the conversation ends. Returns the exit status: 0 when the request channel
// ended before a header was complete, 255 for everything else that ends the helper.
int serve(HelperState& s);
