#include "handlers.h"

// Not built yet: these end the helper.
bool handle_copy(HelperState&, const RequestHeader&) {
  return false;
}
