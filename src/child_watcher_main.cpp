// Entry point of the child watcher's own executable (`velkor-child-watcher`),
// installed beside the app and the daemon: a program that links the child
// table starts it with one end of a socket pair as its standard input, or
// becomes it, above itself, as it starts (see util/child_watcher.h). It links only the watcher's
// loop and the /proc reader, statically, so its start loads no library at all.
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>

#include "util/detail/child_watcher_loop.h"

int main(int argc, char** argv) {
  using namespace velkor::detail;
  const int role = watcher_role(argc, argv);
  if (role < 0) {
    std::fprintf(stderr,
                 "velkor-child-watcher is started by Velkor Drom's programs, not by hand; it must "
                 "sit beside them\n");
    return 2;
  }
  ::prctl(PR_SET_NAME, kChildWatcherComm, 0, 0, 0);
  return role == 0 ? run_child_watcher(0) : run_watcher_above(role);
}
