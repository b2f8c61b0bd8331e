/*
 * Checks verify_update_signature against minisign texts made on the spot with OpenSSL. Signer
 * holds a fresh Ed25519 key and writes the public key and signature texts; the tests then change
 * the bundle, the signing key, the key id or the trusted comment and expect a refusal. Where the
 * reason matters they compare the error text, so that a refusal by some other check does not pass
 * for the right one.
 */
#include "shell/plugins/updater.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "shell/context.h"

namespace velkor::shell {
namespace {

std::string b64(const std::string& bytes) {
  // Three bytes become four characters, and EVP_EncodeBlock also writes a closing NUL, hence the
  // extra byte: 42 bytes need 56 characters plus one. The returned length leaves the NUL out, so
  // the resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A minisign key pair made for the test.
struct Signer {
  // Owned by the signer. It must start as null: EVP_PKEY_keygen then allocates the key itself.
  EVP_PKEY* key = nullptr;
  std::string key_id = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);

  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~Signer() { EVP_PKEY_free(key); }

  std::string sign(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, so that argument is null and the whole message goes in
    // with one EVP_DigestSign call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

  std::string pubkey_b64() const {
    std::string raw(32, '\0');
    std::size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &len);
    return b64("untrusted comment: minisign public key 0807060504030201\n" +
               b64("Ed" + key_id + raw) + "\n");
  }

  // When prehashed, the signed message is the 64-byte BLAKE2b digest of the bundle and the tag is
  // ED instead of Ed. The second signature covers the raw first signature followed by the trusted
  // comment without its label, which ties the comment to this bundle.
  std::string signature_b64(
      const std::string& bundle, bool prehashed,
      const std::string& trusted = "timestamp:1700000000\tfile:app.tar.gz") const {
    std::string message = bundle;
    if (prehashed) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      EVP_Digest(bundle.data(), bundle.size(), digest, &n, EVP_blake2b512(), nullptr);
      message.assign(reinterpret_cast<char*>(digest), n);
    }
    std::string sig = sign(message);
    std::string global = sign(sig + trusted);
    return b64("untrusted comment: signature from the release key\n" +
               b64(std::string(prehashed ? "ED" : "Ed") + key_id + sig) +
               "\ntrusted comment: " + trusted + "\n" + b64(global) + "\n");
  }
};

TEST(UpdateSignature, AcceptsBothAlgorithmsAndRefusesAnyChange) {
  Signer signer;
  std::string bundle = "bundle bytes \x00\x01 and more";
  for (bool prehashed : {false, true}) {
    auto sig = signer.signature_b64(bundle, prehashed);
    EXPECT_TRUE(verify_update_signature(bundle, sig, signer.pubkey_b64())) << prehashed;
    EXPECT_FALSE(verify_update_signature(bundle + "x", sig, signer.pubkey_b64())) << prehashed;
  }

  // Signed by another key: with the same key id the signature does not
  // check out; with another key id it is named a different key.
  auto sig_text = signer.signature_b64(bundle, true);
  Signer other;
  other.key_id = signer.key_id;
  EXPECT_FALSE(
      verify_update_signature(bundle, other.signature_b64(bundle, true), signer.pubkey_b64()));
  Signer stranger;
  stranger.key_id = std::string("\x09\x09\x09\x09\x09\x09\x09\x09", 8);
  EXPECT_EQ(
      verify_update_signature(bundle, stranger.signature_b64(bundle, true), signer.pubkey_b64())
          .error(),
      "the update was signed with a different key");
  EXPECT_FALSE(verify_update_signature(bundle, "not base64!", signer.pubkey_b64()));
  // Valid base64, but it decodes to three bytes, too few for a key.
  EXPECT_FALSE(verify_update_signature(bundle, sig_text, "AAAA"));
}

TEST(UpdateSignature, TamperedTrustedCommentIsRefused) {
  Signer signer;
  std::string bundle = "payload";
  std::string good = signer.signature_b64(bundle, true, "timestamp:1");
  // Re-encode with another trusted comment but the old global signature.
  std::string decoded(good.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(good.data()),
                          static_cast<int>(good.size()));
  // EVP_DecodeBlock counts padding as zero bytes in its result, so the NULs at the end have to go
  // before the text is encoded again.
  decoded.resize(static_cast<std::size_t>(n));
  while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();
  auto pos = decoded.find("timestamp:1");
  ASSERT_NE(pos, std::string::npos);
  decoded.replace(pos, 11, "timestamp:2");
  // The bundle's own signature is still intact here, so only the check of the global signature can
  // give this error.
  EXPECT_EQ(verify_update_signature(bundle, b64(decoded), signer.pubkey_b64()).error(),
            "the update signature's trusted comment is not valid");
}

TEST(UpdateSignature, ConfiguredKeyIsAMinisignKey) {
  // A signature by any other key is refused against the configured one.
  Signer signer;
  auto result = verify_update_signature("x", signer.signature_b64("x", true),
                                        generate_context().updater.pubkey);
  // The error must be the one for a different key: a configured key that failed with another
  // message would not pass.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the update was signed with a different key");
}

}  // namespace
}  // namespace velkor::shell
