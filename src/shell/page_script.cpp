/*
 * Builds JavaScript text that calls into the page's `__VELKOR_INTERNALS__` object and does nothing
 * while that object is absent. The event name and payload are serialized here, whereas a reply's
 * value and a channel message are spliced in as they come, so callers must pass text that is
 * already valid JSON.
 */
#include "shell/page_script.h"

#include <utility>

#include "util/json/text_writer.h"

namespace velkor::shell {

std::string reply_script(double id, bool ok, std::string value_js) {
  const std::string call = "window.__VELKOR_INTERNALS__&&window.__VELKOR_INTERNALS__.reply(" +
                           nlohmann::json(id).dump() + (ok ? ",true," : ",false,");
  // The extra 1 is the closing parenthesis, so neither step below reallocates; id 7, ok, with
  // `null` ends in `reply(7.0,true,null)`.
  value_js.reserve(call.size() + value_js.size() + 1);
  value_js.insert(0, call);
  value_js.push_back(')');
  return value_js;
}

std::string event_script(std::string_view name, const nlohmann::ordered_json& payload) {
  static constexpr std::string_view kCall =
      "window.__VELKOR_INTERNALS__&&window.__VELKOR_INTERNALS__.event(";
  // Room for an object of strings (an agent's text chunk) without growing.
  std::size_t room = kCall.size() + name.size() + 8;
  if (payload.is_object()) {
    for (auto member = payload.cbegin(); member != payload.cend(); ++member) {
      // The 8 covers quotes, colon and comma; escapes or nested values may need more, and the
      // string then grows by itself.
      room += member.key().size() + 8;
      if (member->is_string()) room += member->get_ref<const std::string&>().size();
    }
  }
  std::string script;
  script.reserve(room);
  script += kCall;
  append_json_string(script, name, true);
  script.push_back(',');
  append_json_value(script, payload, true);
  script.push_back(')');
  return script;
}

std::string channel_script(std::uint64_t id, std::string_view message) {
  static constexpr std::string_view kOpen =
      "try{window.__VELKOR_INTERNALS__&&window.__VELKOR_INTERNALS__.channel(";
  static constexpr std::string_view kClose = ")}catch(e){setTimeout(function(){throw e})}";
  const std::string number = std::to_string(id);
  std::string script;
  script.reserve(kOpen.size() + number.size() + 1 + message.size() + kClose.size());
  script.append(kOpen).append(number).append(1, ',').append(message).append(kClose);
  return script;
}

}  // namespace velkor::shell
