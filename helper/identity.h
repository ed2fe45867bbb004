// SPDX-License-Identifier: MIT
#pragma once

#include "state.h"

// Records the supplementary groups the helper was started with, so that a switch back to the
// start identity can restore them.
void save_start_groups(HelperState& s);
