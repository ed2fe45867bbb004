#include "handlers.h"

// Not built yet: these end the helper.
bool handle_open(HelperState&, const RequestHeader&) {
  return false;
}
bool handle_mkstemp(HelperState&, const RequestHeader&) {
  return false;
}
bool handle_close(HelperState&, const RequestHeader&) {
  return false;
}
bool handle_fstat(HelperState&, const RequestHeader&) {
  return false;
}
bool handle_seek(HelperState&, const RequestHeader&) {
  return false;
}
bool handle_truncate(HelperState&, const RequestHeader&) {
  return false;
}
