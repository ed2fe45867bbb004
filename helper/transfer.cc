#include "handlers.h"

// Not built yet: these end the helper.
bool handle_read(HelperState&, const RequestHeader&) {
  return false;
}
bool handle_write(HelperState&, const RequestHeader&) {
  return false;
}
bool handle_pread(HelperState&, const RequestHeader&) {
  return false;
}
bool handle_pwrite(HelperState&, const RequestHeader&) {
  return false;
}
bool handle_extend(HelperState&, const RequestHeader&) {
  return false;
}
