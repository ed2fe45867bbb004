#include "handlers.h"

// Not built yet: these end the helper.
bool handle_mkdir(HelperState&, const RequestHeader&) {
  return false;
}
