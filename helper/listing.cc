#include "handlers.h"

// Not built yet: these end the helper.
bool handle_opendir(HelperState&, const RequestHeader&) {
  return false;
}
bool handle_closedir(HelperState&, const RequestHeader&) {
  return false;
}
bool handle_readdir(HelperState&, const RequestHeader&) {
  return false;
}
