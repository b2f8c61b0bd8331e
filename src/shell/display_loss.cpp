#include "shell/display_loss.h"

#include "util/child_table.h"

// Declared here rather than through <X11/Xlib.h>, whose macros (None,
// Status, Bool...) would leak into the files compiled beside this one.
extern "C" {
struct _XDisplay;
using VelkorXIOErrorHandler = int (*)(struct _XDisplay*);
VelkorXIOErrorHandler XSetIOErrorHandler(VelkorXIOErrorHandler handler);
}

namespace velkor::shell {

namespace {

VelkorXIOErrorHandler gdk_io_error_handler = nullptr;

std::function<void()>& display_loss_goodbye() {
  static std::function<void()> goodbye;
  return goodbye;
}

int on_display_io_error(struct _XDisplay* display) {
  if (auto& goodbye = display_loss_goodbye()) goodbye();
  end_all_children();
  if (gdk_io_error_handler) return gdk_io_error_handler(display);
  return 0;  // Xlib then exits the process itself
}

}  // namespace

void before_children_end_on_display_loss(std::function<void()> goodbye) {
  display_loss_goodbye() = std::move(goodbye);
}

void end_children_when_display_is_lost() {
  VelkorXIOErrorHandler previous = XSetIOErrorHandler(on_display_io_error);
  if (previous != on_display_io_error) gdk_io_error_handler = previous;
}

}  // namespace velkor::shell
