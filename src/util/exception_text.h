// The message of an exception caught as a std::exception_ptr (the
// completion of a co_spawn): what() of a std::exception, "unknown error"
// for anything else. Pure; any thread.
#pragma once

#include <exception>
#include <string>

namespace velkor {

std::string exception_text(std::exception_ptr error);

}  // namespace velkor
