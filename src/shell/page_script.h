// The scripts the window evaluates in its page to answer a call. Pure
// functions; any thread.
#pragma once

#include <string>

namespace velkor::shell {

// The script that settles the page's promise of call `id` with `value_js`
// (ASCII-only JSON text), written around it in its own buffer: a large
// reply is not copied again when its buffer has room for the call around it.
std::string reply_script(double id, bool ok, std::string value_js);

}  // namespace velkor::shell
