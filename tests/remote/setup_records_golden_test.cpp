// The exact bytes of the records the host probe and the host set-up answer,
// as the page receives them (compact, keys in declared order).
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "remote/host_probe.h"
#include "remote/host_setup.h"
#include "remote/local_key.h"
#include "support/golden_records.h"
#include "util/json/writer.h"

namespace velkor::remote {
namespace {

using velkor::test::check_golden;

template <typename T>
std::string as_value(const T& record) {
  return write_compact(nlohmann::ordered_json(record));
}

TEST(SetupRecordsGolden, ProbeAndSetUp) {
  RemoteEnvInfo tools{"Linux", "aarch64", "debian", SudoMode::NeedsPassword, true, false,
                      true,    false,     true};
  RemoteEnvInfo bare;
  bare.os = "Linux";
  RemoteEnvInfo passwordless = bare;
  passwordless.sudo = SudoMode::Passwordless;
  passwordless.has_node = true;
  passwordless.has_python3 = true;

  check_golden({
      {"env", as_value(tools),
       R"({"os":"Linux","arch":"aarch64","distro":"debian","sudo":"needspassword",)"
       R"("has_rust":true,"has_node":false,"has_git":true,"has_python3":false,"has_setsid":true})",
       nullptr},
      {"bare env", as_value(bare),
       R"({"os":"Linux","arch":"","distro":"","sudo":"unavailable","has_rust":false,)"
       R"("has_node":false,"has_git":false,"has_python3":false,"has_setsid":false})",
       nullptr},
      {"passwordless env", as_value(passwordless),
       R"({"os":"Linux","arch":"","distro":"","sudo":"passwordless","has_rust":false,)"
       R"("has_node":true,"has_git":false,"has_python3":true,"has_setsid":false})",
       nullptr},
      {"verify", as_value(RemoteVerifyResult{"running, pid 42", true}),
       R"({"daemon_status":"running, pid 42","restarted_daemon":true})", nullptr},
      {"github", write_compact(to_json(GithubAuthInfo{"octo", "gh not installed"})),
       R"({"login":"octo","gh_auth_warning":"gh not installed"})", nullptr},
      {"github without warning", write_compact(to_json(GithubAuthInfo{"octo", std::nullopt})),
       R"({"login":"octo","gh_auth_warning":null})", nullptr},
      {"credentials", write_compact(to_json(ClaudeCredsCopyResult{"oauth", 512})),
       R"({"token_kind":"oauth","bytes_copied":512})", nullptr},
      {"clone", write_compact(to_json(CloneResult{"/home/u/repos/app", true, std::nullopt})),
       R"({"remote_project_path":"/home/u/repos/app","freshly_cloned":true,"message":null})",
       nullptr},
      {"clone left alone",
       write_compact(to_json(CloneResult{"/home/u/repos/app", false, "~/repos/app has changes"})),
       R"({"remote_project_path":"/home/u/repos/app","freshly_cloned":false,)"
       R"("message":"~/repos/app has changes"})",
       nullptr},
      {"key", as_value(LocalSshKey{"ssh-ed25519 AAAA u@h", "/home/u/.ssh/id_ed25519", true}),
       R"({"public_key":"ssh-ed25519 AAAA u@h","path":"/home/u/.ssh/id_ed25519",)"
       R"("generated":true})",
       nullptr},
  });
}

}  // namespace
}  // namespace velkor::remote
