// The names the tests of a folder use without qualification: the filesystem
// and JSON names, running a coroutine to its end, and the matchers. A
// folder's helper namespace takes them with one using-directive, so a test
// file that opens two folders' helpers sees each name once.
#pragma once

#include <filesystem>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "support/run_awaitable.h"

namespace velkor::test::names {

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

}  // namespace velkor::test::names
