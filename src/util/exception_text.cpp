/*
 * Rethrows the exception to sort it by type, so `error` must not be null.
 */
#include "util/exception_text.h"

#include <utility>

namespace velkor {

std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace velkor
