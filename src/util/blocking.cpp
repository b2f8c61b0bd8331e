#include "util/blocking.h"

namespace velkor {

boost::asio::thread_pool& blocking_work_pool() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

}  // namespace velkor
