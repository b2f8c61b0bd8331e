#include "util/ids.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace velkor {

std::string new_uuid() {
  // random_generator is not thread-safe; one per thread avoids a lock.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

std::string new_id(std::string_view prefix) {
  std::string id(prefix);
  id += new_uuid();
  return id;
}

}  // namespace velkor
