#include "identity.h"

#include "handlers.h"

void save_start_groups(HelperState&) {}

// Not built yet: ends the helper.
bool handle_set_identity(HelperState&, const RequestHeader&) {
  return false;
}
