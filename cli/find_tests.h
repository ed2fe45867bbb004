// SPDX-License-Identifier: MIT
// find's tests: each reads one entry of the walk, from its name or its status record, and
// answers true or false. The actions and the walk stay in find.cc.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "args.h"

namespace zfa::cli {

// What a test or action sees of one entry.
struct Visit {
  const WalkEntry& entry;
  const std::string& start;  // the starting point the entry is under
  Helper& helper;
  bool prune = false;   // set by -prune: the directory is not entered
  bool failed = false;  // a test named a failure (the exit status is then 1)
  bool quit = false;    // set by -quit: the walk ends after this entry
};

using Test = std::function<bool(Visit&)>;

// A failure to parse, in find's words; exit status 1.
struct BadExpression {
  std::string message;
};

// What the tests read besides their own words, and what they tell the walk.
struct TestContext {
  Session& s;
  bool follow = false;        // -H or -L: a reference FILE is followed
  timespec now{};             // when find started: the times' origin
  bool daystart = false;      // -daystart given before: times count from the end of today
  bool reads_status = false;  // a test needs entries' status records: no leaf optimisation
  bool xdev = false;          // -xdev or -mount: no directory on another file system is entered
};

// The test `name`, taking its words from `next` (empty when none is left); empty when `name` is
// none of find's tests.
std::optional<Test> parse_test(TestContext& c, const std::string& name,
                               const std::function<std::optional<std::string>()>& next);

// Whether the test `name` takes a word, and whether that word names a file (for batch's cd).
bool takes_a_word(const std::string& name);
bool takes_a_file(const std::string& name);

// %f and -name's last name: the last name, with one slash after it if it had any, as find
// takes it; "/" for a name of slashes.
std::string last_name(const std::string& path);
// find's letter for a file type (-type, %y).
char type_letter(mode_t m);

}  // namespace zfa::cli
