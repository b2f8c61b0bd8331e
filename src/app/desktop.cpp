#include "app/desktop.h"

#include <cstdio>

namespace velkor::app {

int run() {
  std::fprintf(stderr, "desktop role is not built yet\n");
  return 0;
}

}  // namespace velkor::app
