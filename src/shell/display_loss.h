// The loss of the display (the X server ends, as at logout): GDK ends the
// process from its I/O error handler without running exit handlers, so the
// children we started are ended first.
#pragma once

namespace velkor::shell {

// Installs the hook once the display is open (after gtk_init). On an X
// display's I/O error every child in the child table is ended, then GDK's
// own handler runs (its message, then its exit).
void end_children_when_display_is_lost();

}  // namespace velkor::shell
