// The scripts the window evaluates in its page: the answer to a call, an
// event for the page's bridge, a message on one of its channels. Each is
// written into one buffer sized ahead. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velkor::shell {

// The script that settles the page's promise of call `id` with `value_js`
// (ASCII-only JSON text), written around it in its own buffer: a large
// reply is not copied again when its buffer has room for the call around it.
std::string reply_script(double id, bool ok, std::string value_js);

// The script that hands event `name` with `payload` to the page's bridge:
// the call around both as ASCII-only JSON, members in their own order.
std::string event_script(std::string_view name, const nlohmann::ordered_json& payload);

// The script that hands `message` (ASCII-only JSON text) to the page's
// channel `id`. Scripts that wait for the page are run together; a handler
// that throws is reported as uncaught, on its own, and the messages after
// it are still delivered.
std::string channel_script(std::uint64_t id, std::string_view message);

}  // namespace velkor::shell
