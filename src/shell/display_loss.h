// The loss of the display (the X server ends, as at logout): GDK ends the
// process from its I/O error handler without running exit handlers, so the
// children we started are ended first, after a goodbye the app gives.
#pragma once

#include <functional>

namespace velkor::shell {

// Installs the hook once the display is open (after gtk_init). On an X
// display's I/O error the goodbye (`before_children_end_on_display_loss`)
// runs, then every child in the child table is ended, then GDK's own
// handler runs (its message, then its exit).
void end_children_when_display_is_lost();

// What runs on the GTK thread when the display is lost, before the children
// end (the app closes its links to hosts on purpose, over the ssh forwards
// it is about to end). It must bound its own wait. Set before the display
// can be lost.
void before_children_end_on_display_loss(std::function<void()> goodbye);

}  // namespace velkor::shell
