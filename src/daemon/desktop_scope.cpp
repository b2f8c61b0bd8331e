/*
 * Translates names between a desktop's view and the daemon's. A connection's `desktop_scope`
 * carries the prefix, the audience tag and a context whose sink bears that tag. `scope_request`
 * rewrites a request's names in place before they are used, guided by the argument descriptors;
 * `localize_reply` and `localize_event` undo this on the way out, and `reaches` picks the events a
 * connection passes on. An empty prefix turns the rewriting off, leaving only the check for
 * foreign names.
 */
#include "daemon/desktop_scope.h"

#include <openssl/evp.h>

#include <optional>
#include <string>
#include <utility>

#include "acp/session_key.h"
#include "proto/ws_request.h"

namespace velkor::daemon {

namespace {

// Eight digest bytes at two digits each. `names_a_desktop` recognises a prefix by this same length
// and end character, so the two must change together.
constexpr std::size_t kPrefixDigits = 16;
constexpr char kPrefixEnd = '@';

// Lower case only, as `desktop_prefix` writes its digits.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The names a request gives that belong to a window of its desktop.
enum class Scoped { none, window, key };

Scoped scoped_arg(std::string_view name) {
  if (name == "window_label" || name == "window_prefix") return Scoped::window;
  if (name == "session_key") return Scoped::key;
  return Scoped::none;
}

// The text an argument holds, when it is one (a missing optional one: none).
std::string* text_of(const proto::ArgDescriptor& arg, void* op) {
  // An untyped pointer into the operation; only the descriptor's kind tells which type it may be
  // cast to.
  void* member = arg.member(op);
  if (arg.kind == proto::ArgKind::string) return static_cast<std::string*>(member);
  if (arg.kind == proto::ArgKind::optional_string) {
    auto* given = static_cast<std::optional<std::string>*>(member);
    return *given ? &**given : nullptr;
  }
  return nullptr;
}

// Takes `prefix` off the front of the string `value` holds.
void strip(std::string_view prefix, nlohmann::json& value) {
  if (!value.is_string()) return;
  const auto& text = value.get_ref<const std::string&>();
  // `substr` copies the remainder before the assignment replaces the string that `text` refers to.
  if (text.starts_with(prefix)) value = text.substr(prefix.size());
}

// Removes every occurrence of `prefix` from `text`.
void strip_all(std::string_view prefix, std::string& text) {
  // The search resumes at the place of the removal, because the text behind it has moved there.
  // `prefix` must not be empty: an empty one is found again at the same place without end.
  for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
    text.erase(at, prefix.size());
  }
}

}  // namespace

std::string desktop_prefix(std::string_view desktop) {
  if (desktop.empty()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(desktop.data(), desktop.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string prefix;
  for (std::size_t i = 0; i < kPrefixDigits / 2; ++i) {
    // High half first: the byte 0x1f becomes "1f".
    prefix += kHex[digest[i] >> 4];
    prefix += kHex[digest[i] & 0xf];
  }
  prefix += kPrefixEnd;
  return prefix;
}

bool names_a_desktop(std::string_view name) {
  // The length test comes first so that index 16 exists; a bare prefix of 17 characters already
  // counts.
  if (name.size() <= kPrefixDigits || name[kPrefixDigits] != kPrefixEnd) return false;
  for (std::size_t i = 0; i < kPrefixDigits; ++i) {
    if (!is_hex_digit(name[i])) return false;
  }
  return true;
}

DesktopScope desktop_scope(const std::shared_ptr<const DaemonCtx>& shared,
                           std::string_view desktop) {
  DesktopScope scope;
  scope.prefix = desktop_prefix(desktop);
  auto audience = std::make_shared<base::EventAudience>();
  audience->name = std::make_shared<const std::string>(scope.prefix);
  if (!scope.prefix.empty()) {
    // The prefix is captured by value, since the sink's audience can outlive this scope object.
    audience->localize = [prefix = scope.prefix](std::string_view name, nlohmann::json& payload) {
      localize_event(prefix, name, payload);
    };
  }
  scope.audience = audience;
  if (shared) {
    // A copy of the shared context in which only the sink is replaced. Without a shared context,
    // `ctx` stays null.
    auto own = std::make_shared<DaemonCtx>(*shared);
    own->services.sink = shared->services.sink.for_audience(audience);
    scope.ctx = std::move(own);
  }
  return scope;
}

VoidResult scope_request(const DesktopScope& scope, proto::WsRequest& request) {
  // The table is indexed by the request's variant index, so its order must match the variant's
  // alternatives: the member pointers below are applied to whichever alternative is held.
  const proto::OpDescriptor& descriptor = proto::op_table()[request.index()];
  return std::visit(
      [&](auto& op) -> VoidResult {
        void* fields = &op;
        // The label as the desktop gave it, for a key it resolves.
        std::optional<std::string> label;
        // A pass of its own, before anything is rewritten: the label is found wherever it stands
        // among the arguments, and the copy kept is still without the prefix when keys are
        // resolved with it.
        for (const auto& arg : descriptor.args) {
          if (arg.name == "window_label") {
            if (std::string* given = text_of(arg, fields)) label = *given;
          }
        }
        for (const auto& arg : descriptor.args) {
          const Scoped kind = scoped_arg(arg.name);
          if (kind == Scoped::none) continue;
          std::string* name = text_of(arg, fields);
          if (!name) {
            // A key not given is resolved for the window: the window's own.
            if (kind == Scoped::key && label && !scope.prefix.empty() &&
                arg.kind == proto::ArgKind::optional_string) {
              // The prefix is added here, because the `continue` below skips the common step at
              // the end of the loop.
              auto* key = static_cast<std::optional<std::string>*>(arg.member(fields));
              *key = scope.prefix + acp::resolve_key(*label, std::nullopt);
            }
            continue;
          }
          if (scope.prefix.empty()) {
            // With no prefix to add, "main:chat" passes unchanged, while 16 hex digits and "@" in
            // front of it get the request refused.
            if (names_a_desktop(*name)) {
              return Err("refused: '" + *name + "' names a session of another desktop");
            }
            continue;
          }
          if (kind == Scoped::key) {
            if (acp::is_workflow_key(*name)) continue;
            // Resolved as the window would, then the desktop's.
            if (label) *name = acp::resolve_key(*label, *name);
          }
          *name = scope.prefix + *name;
        }
        return VoidResult();
      },
      request.op);
}

void localize_reply(const DesktopScope& scope, std::size_t op, proto::WsResponse& response) {
  if (scope.prefix.empty()) return;
  if (auto* error = std::get_if<proto::WsResponse::Err>(&response.value)) {
    // An error text may quote a name anywhere and more than once, so every occurrence goes, not
    // just a leading one.
    strip_all(scope.prefix, error->message);
    return;
  }
  auto* json = std::get_if<proto::WsResponse::Json>(&response.value);
  // The variant index of `AcpResume`, worked out once from a default-made request to compare with
  // `op`.
  static const std::size_t resume = proto::WsRequest(proto::ops::AcpResume{}).index();
  if (!json || op != resume) return;
  // The answer may be held as finished JSON text. It is parsed for editing and the text cleared,
  // since it would still hold the prefixed keys; text that does not parse is left as it is.
  if (!json->written.empty()) {
    nlohmann::json read = nlohmann::json::parse(json->written, nullptr, false);
    if (read.is_discarded()) return;
    json->value = std::move(read);
    json->written.clear();
  }
  if (!json->value.is_object()) return;
  auto questions = json->value.find("questions");
  if (questions == json->value.end() || !questions->is_array()) return;
  for (auto& question : *questions) {
    if (!question.is_object()) continue;
    auto key = question.find("sessionKey");
    if (key != question.end()) strip(scope.prefix, *key);
  }
}

void localize_event(std::string_view prefix, std::string_view name, nlohmann::json& payload) {
  if (prefix.empty()) return;
  // A bare string is a key only in this one event; in others it is left untouched, even if it
  // begins with the prefix.
  if (payload.is_string()) {
    if (name == "acp:disconnected") strip(prefix, payload);
    return;
  }
  if (!payload.is_object()) return;
  for (const char* field : {"sessionKey", "windowLabel"}) {
    auto it = payload.find(field);
    if (it != payload.end()) strip(prefix, *it);
  }
}

bool reaches(const base::DaemonEvent& event, const std::string& audience) {
  // An event without a tag goes to every desktop. An empty tag is still a tag: it matches only the
  // empty audience of clients that name no desktop.
  return !event.audience || *event.audience == audience;
}

}  // namespace velkor::daemon
