#include "handlers.h"

// Not built yet: these end the helper.
bool handle_remove(HelperState&, const RequestHeader&) {
  return false;
}
