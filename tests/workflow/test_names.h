// The names the workflow tests use without qualification, so that a test
// file takes them, and every helper of test_support, in one
// `using namespace test_support;`.
#pragma once

#include "support/test_names.h"

namespace velkor::workflow::test_support {

using namespace velkor::test::names;

}  // namespace velkor::workflow::test_support
