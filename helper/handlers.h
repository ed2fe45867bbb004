// SPDX-License-Identifier: MIT
// Command handlers, one group per source file. Codes that share a handler tell themselves apart
// by the request's command code.
#pragma once

#include "state.h"

bool handle_echo(HelperState& s, const RequestHeader& h);  // loop.cc

bool handle_set_identity(HelperState& s, const RequestHeader& h);  // identity.cc

bool handle_stat(HelperState& s, const RequestHeader& h);  // paths.cc: stat and lstat
bool handle_readlink(HelperState& s, const RequestHeader& h);
bool handle_link(HelperState& s, const RequestHeader& h);  // link and symlink
bool handle_chmod(HelperState& s, const RequestHeader& h);
bool handle_rename(HelperState& s, const RequestHeader& h);

bool handle_mkdir(HelperState& s, const RequestHeader& h);  // mkdir.cc: with and without parents

bool handle_remove(HelperState& s, const RequestHeader& h);  // remove.cc: remove, unlink, rmdir
bool handle_rmdir_tree(HelperState& s, const RequestHeader& h);

bool handle_open(HelperState& s, const RequestHeader& h);  // current_file.cc
bool handle_mkstemp(HelperState& s, const RequestHeader& h);
bool handle_close(HelperState& s, const RequestHeader& h);
bool handle_fstat(HelperState& s, const RequestHeader& h);
bool handle_seek(HelperState& s, const RequestHeader& h);
bool handle_truncate(HelperState& s, const RequestHeader& h);

bool handle_read(HelperState& s, const RequestHeader& h);  // transfer.cc
bool handle_write(HelperState& s, const RequestHeader& h);
bool handle_pread(HelperState& s, const RequestHeader& h);
bool handle_pwrite(HelperState& s, const RequestHeader& h);
bool handle_extend(HelperState& s, const RequestHeader& h);

bool handle_opendir(HelperState& s, const RequestHeader& h);  // listing.cc
bool handle_closedir(HelperState& s, const RequestHeader& h);
bool handle_readdir(HelperState& s, const RequestHeader& h);

bool handle_copy(HelperState& s, const RequestHeader& h);  // copy.cc
