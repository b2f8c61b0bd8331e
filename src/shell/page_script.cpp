#include "shell/page_script.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace velkor::shell {

std::string reply_script(double id, bool ok, std::string value_js) {
  const std::string call = "window.__VELKOR_INTERNALS__&&window.__VELKOR_INTERNALS__.reply(" +
                           nlohmann::json(id).dump() + (ok ? ",true," : ",false,");
  value_js.reserve(call.size() + value_js.size() + 1);
  value_js.insert(0, call);
  value_js.push_back(')');
  return value_js;
}

}  // namespace velkor::shell
