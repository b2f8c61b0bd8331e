// Several real processes of the test binary at once, for state that the
// user's processes share (files of one HOME). The test runs a disabled test
// of its own binary in `count` processes; each of those calls
// `sibling_start` before its work, so that the work of all of them overlaps.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace velkor::test {

// Runs `test` ("Suite.DISABLED_Name" of this binary) in `count` processes
// at once, each with this process's environment plus `env`, and waits for
// all of them. Their runs, in the order of their indexes.
std::vector<BinaryRun> run_sibling_processes(const std::string& test, int count,
                                             const std::map<std::string, std::string>& env = {});

// In a sibling: waits until every sibling has reached this call and returns
// this one's index (0 .. count - 1).
int sibling_start();

// A sibling's status and output, for the message of a failed check.
std::string sibling_report(const BinaryRun& run);

}  // namespace velkor::test
