// The names the workflow tests use without qualification, so that a test
// file takes them, and every helper of test_support, in one
// `using namespace test_support;`: the filesystem and JSON names, running a
// coroutine to its end, and the matchers.
#pragma once

#include <filesystem>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "support/run_awaitable.h"

namespace velkor::workflow::test_support {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using velkor::test::run_awaitable;

}  // namespace velkor::workflow::test_support
