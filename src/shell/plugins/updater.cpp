/*
 * Checks a downloaded update bundle against a minisign public key and answers the updater plugin's
 * commands. The verifier peels two layers of base64: the outer one yields a small text file, and
 * chosen lines of that decode to fixed-size binary records. These are cut at fixed offsets and
 * passed to OpenSSL, first for the bundle and then for the trusted comment. The plugin's commands
 * do not call the verifier, and nothing here keeps state between calls.
 */
#include "shell/plugins/updater.h"

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <vector>

#include "shell/plugins/plugins.h"

namespace velkor::shell {

namespace {

// Strict decoder: after trailing line ends and spaces are dropped, the length must be a multiple
// of four, and a character outside the alphabet fails the whole input. Empty input gives an empty
// string, not a failure.
std::optional<std::string> base64_decode(std::string_view in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  while (!in.empty() && (in.back() == '\n' || in.back() == '\r' || in.back() == ' ')) {
    in.remove_suffix(1);
  }
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '=') {
      // Padding may stand only in the last two places, and the check below rejects a character
      // that follows it, as in "AB=C".
      if (i + 2 < in.size()) return std::nullopt;
      ++padding;
      continue;
    }
    if (padding) return std::nullopt;
    auto v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    // At most 12 bits are pending at once, so older bits shifted out of the top are already
    // written. "TWE=" gathers 18 bits, gives the two bytes "Ma" and drops the last 2.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The views point into `text`, so its owner must outlive them. A final newline adds no empty last
// line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool ed25519_verify(std::string_view public_key, std::string_view message,
                    std::string_view signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; it also needs the one-shot
  // EVP_DigestVerify, not piecewise updates.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Only 1 means a valid signature; OpenSSL may return a negative value on error, which a plain
  // truth test would accept.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr) != 1) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<char*>(digest), length);
}

class UpdaterPlugin final : public CommandTablePlugin {
 public:
  UpdaterPlugin()
      : CommandTablePlugin("updater",
                           {{"check", "updater:allow-check"},
                            {"download", "updater:allow-download"},
                            {"install", "updater:allow-install"},
                            {"download_and_install", "updater:allow-download-and-install"}}) {}
  void invoke(std::string_view command, Invocation inv) override {
    // No update endpoint can be reached from here: a check finds nothing.
    if (command == "check") {
      inv.reply.resolve(nullptr);
    } else {
      // Every command but "check" ends here, so one added to the table is rejected until it has
      // its own branch.
      inv.reply.reject("no update is available");
    }
  }
};

}  // namespace

VoidResult verify_update_signature(std::string_view bundle, std::string_view signature_b64,
                                   std::string_view pubkey_b64) {
  auto key_file = base64_decode(pubkey_b64);
  if (!key_file) return Err("the updater's public key is not valid base64");
  auto key_lines = lines_of(*key_file);
  if (key_lines.size() < 2) return Err("the updater's public key is malformed");
  auto key = base64_decode(key_lines[1]);
  // 42 bytes: a 2-byte algorithm tag, an 8-byte key id and the 32-byte key. The size test comes
  // first and keeps the later cuts in range.
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed") {
    return Err("the updater's public key is malformed");
  }
  auto sig_file = base64_decode(signature_b64);
  if (!sig_file) return Err("the update signature is not valid base64");
  auto sig_lines = lines_of(*sig_file);
  if (sig_lines.size() < 4 || !sig_lines[2].starts_with("trusted comment: ")) {
    return Err("the update signature is malformed");
  }
  auto sig = base64_decode(sig_lines[1]);
  auto global = base64_decode(sig_lines[3]);
  // 74 bytes are the tag, the key id and a 64-byte signature; the second signature is bare, hence
  // 64.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) {
    return Err("the update signature is malformed");
  }
  std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return Err("the update signature is malformed");
  if (sig->substr(2, 8) != key->substr(2, 8)) {
    return Err("the update was signed with a different key");
  }
  std::string public_key = key->substr(10, 32);
  std::string signature = sig->substr(10, 64);
  std::string message(bundle);
  // "ED" signs the bundle's 64-byte hash, "Ed" the bundle itself.
  if (algorithm == "ED") {
    auto hash = blake2b512(bundle);
    if (!hash) return Err("cannot hash the update bundle");
    message = *hash;
  }
  if (!ed25519_verify(public_key, message, signature)) {
    return Err("the update bundle's signature is not valid");
  }
  // The second signature covers the first one followed by the comment without its 17-character
  // prefix, so a comment cannot be moved to another signature.
  std::string trusted = signature + std::string(sig_lines[2].substr(17));
  if (!ed25519_verify(public_key, trusted, *global)) {
    return Err("the update signature's trusted comment is not valid");
  }
  return {};
}

std::unique_ptr<Plugin> make_updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace velkor::shell
