/*
 * Checks how the user's public ssh key is found, derived from a private key or generated, and
 * which errors come back when none of that works. Each test points HOME, or USERPROFILE in its
 * place, at a temporary directory, so the real keys of whoever runs the tests are left alone. The
 * environment belongs to the whole process, so the variables are set for a scope and put back when
 * it ends. Real ssh-keygen runs make the keys, and failure tests also check that existing private
 * keys are unchanged.
 */
#include "remote/local_key.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "support/run_awaitable.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace velkor::remote {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using test::run_awaitable;

// Sets (or unsets, with nullopt) an environment variable for its lifetime.
class ScopedVar {
 public:
  ScopedVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the variable changes, because setenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVar() {
    // No previous value means the variable was unset, which differs from empty, so it is unset
    // again. Nested scopes on one name unwind in reverse order and so end at the first value.
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Held as a pointer and not copied, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> previous_;
};

// A blank id_ed25519.pub is passed over, and id_rsa wins over id_ecdsa though both are usable. The
// key comes back without its newline, and the path is that of the private key, without ".pub",
// even though no such file exists here.
TEST(LocalKey, ReturnsTheFirstUsableExistingKey) {
  test::TempDir home;
  ScopedVar set_home("HOME", home.path().string());
  test::write_text_file(home / ".ssh/id_ed25519.pub", "  \n\n");
  test::write_text_file(home / ".ssh/id_rsa.pub", "ssh-rsa AAAAB3Nza me@box\n");
  test::write_text_file(home / ".ssh/id_ecdsa.pub", "ecdsa-sha2-nistp256 AAAAE2 me@box\n");

  auto key = run_awaitable(remote_local_public_key_impl());
  ASSERT_TRUE(key) << key.error();
  nlohmann::ordered_json written = *key;
  EXPECT_EQ(written.dump(), nlohmann::ordered_json({{"public_key", "ssh-rsa AAAAB3Nza me@box"},
                                                    {"path", (home / ".ssh/id_rsa").string()},
                                                    {"generated", false}})
                                .dump());
}

TEST(LocalKey, GeneratesOneKeyWhenNoneServes) {
  test::TempDir home;
  // The "user" directory does not exist yet, so generation has to create it along with .ssh.
  ScopedVar set_home("HOME", (home / "user").string());
  // Two calls at once: one generates, the other finds its key.
  auto both = [] {
    using namespace asio::experimental::awaitable_operators;
    // This operator runs both calls concurrently and completes when both have, giving a pair of
    // results.
    return remote_local_public_key_impl() && remote_local_public_key_impl();
  };
  auto [first, second] = run_awaitable(both());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  // Exactly one call may report a generated key. If both did, one could have replaced the key the
  // other had just returned.
  EXPECT_NE(first->generated, second->generated);
  EXPECT_EQ(first->public_key, second->public_key);
  EXPECT_EQ(first->path, (home / "user/.ssh/id_ed25519").string());
  EXPECT_EQ(first->public_key.rfind("ssh-ed25519 ", 0), 0u);
  // The generated key's comment is "velkor-drom", 11 characters, and the space before it makes 12.
  EXPECT_EQ(first->public_key.substr(first->public_key.size() - 12), " velkor-drom");

  struct stat info {};
  ASSERT_EQ(::stat((home / "user/.ssh").c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: the key directory is open to its
  // owner only.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(LocalKey, HomeFallsBackToUserProfile) {
  test::TempDir profile;
  test::write_text_file(profile / ".ssh/id_ecdsa.pub", "ecdsa-sha2-nistp256 AAAA x\n");
  // Stays unset to the end of the test, so the inner block is decided by USERPROFILE alone and the
  // last call has neither variable to go by.
  ScopedVar no_home("HOME", std::nullopt);
  {
    ScopedVar set_profile("USERPROFILE", profile.path().string());
    auto key = run_awaitable(remote_local_public_key_impl());
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->path, (profile / ".ssh/id_ecdsa").string());
  }
  ScopedVar no_profile("USERPROFILE", std::nullopt);
  auto none = run_awaitable(remote_local_public_key_impl());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Could not determine your home directory.");
}

// An Ed25519 key pair made by ssh-keygen at `path`; `passphrase` may be empty.
std::string make_key(const fs::path& path, const std::string& passphrase) {
  // ssh-keygen does not create missing parent directories.
  fs::create_directories(path.parent_path());
  auto made = test::run_process(
      {"ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", "me@box", "-f", path.string()});
  EXPECT_EQ(made.status, 0) << made.err;
  // Returns the private key's text, so a caller can later check that the file was not touched. The
  // public half is left beside it with ".pub" added.
  return test::read_text_file(path);
}

TEST(LocalKey, PublicHalfIsReadFromAPrivateKeyWithoutIt) {
  test::TempDir home;
  ScopedVar set_home("HOME", home.path().string());
  const fs::path key = home / ".ssh/id_ed25519";
  const std::string private_key = make_key(key, "");
  const std::string public_key = test::read_text_file(fs::path(key.string() + ".pub"));
  fs::remove(key.string() + ".pub");

  auto found = run_awaitable(remote_local_public_key_impl());
  ASSERT_TRUE(found) << found.error();
  // "type base64 comment": the key itself is the same.
  EXPECT_EQ(found->public_key.substr(0, found->public_key.rfind(' ')),
            public_key.substr(0, public_key.rfind(' ')));
  EXPECT_EQ(found->path, key.string());
  EXPECT_FALSE(found->generated);
  EXPECT_EQ(test::read_text_file(key), private_key);
}

TEST(LocalKey, FailuresOfGeneration) {
  // A private key without its public half that cannot be read without help
  // (not a key, or a key with a passphrase): the error says what is missing,
  // and the key is left as it was.
  for (const std::string passphrase : {"", "secret words"}) {
    test::TempDir home;
    ScopedVar set_home("HOME", home.path().string());
    const fs::path key = home / ".ssh/id_ed25519";
    std::string content = "not a key";
    if (passphrase.empty()) {
      test::write_text_file(key, content);
    } else {
      content = make_key(key, passphrase);
      fs::remove(key.string() + ".pub");
    }
    auto refused = run_awaitable(remote_local_public_key_impl());
    ASSERT_FALSE(refused);
    // Only the beginning is compared, since what follows is ssh-keygen's own wording and differs
    // between the two cases.
    EXPECT_EQ(
        refused.error().rfind("Found the private key " + key.string() + " but not its public key " +
                                  key.string() + ".pub, and could not derive it (ssh-keygen -y: ",
                              0),
        0u)
        << refused.error();
    EXPECT_EQ(test::read_text_file(key), content);
    // A failed derivation must not leave a public key file behind, or a later call could take it
    // for a usable key.
    EXPECT_FALSE(fs::exists(key.string() + ".pub"));
  }

  // The key directory cannot be made: its place is taken by a file.
  test::TempDir blocked;
  test::write_text_file(blocked / ".ssh", "");
  ScopedVar blocked_home("HOME", blocked.path().string());
  auto no_dir = run_awaitable(remote_local_public_key_impl());
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "Could not create " + (blocked / ".ssh").string() + ": File exists");

  // No ssh-keygen on PATH.
  test::TempDir empty_home, empty_path;
  // The home must hold no key, or the call would have no need to generate one and the missing
  // program would go unnoticed.
  ScopedVar home_var("HOME", empty_home.path().string());
  ScopedVar path_var("PATH", empty_path.path().string());
  auto missing = run_awaitable(remote_local_public_key_impl());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "ssh-keygen failed to run (is OpenSSH installed?): No such file or directory");
}

}  // namespace
}  // namespace velkor::remote
