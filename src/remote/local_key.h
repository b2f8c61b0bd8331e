// The local user's SSH public key, which a remote host must accept before
// the SSH runner can log in: an existing key from ~/.ssh, or a new Ed25519
// pair made with `ssh-keygen`.
//
// Local only: no remote call, no managed state. Calls are serialised inside
// the process, so two of them never run `ssh-keygen` at once and the second
// finds the key the first made. Runs as a task on the async runtime.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "util/json/field_list.h"
#include "util/result.h"

namespace velkor::remote {

#define VELKOR_LOCAL_SSH_KEY_FIELDS(X)                    \
  X(std::string, public_key) /* the key line, trimmed */  \
  X(std::string, path)       /* the private key's path */ \
  X(bool, generated)         /* made by this call */

struct LocalSshKey {
  VELKOR_FIELDS(VELKOR_LOCAL_SSH_KEY_FIELDS)
  bool operator==(const LocalSshKey&) const = default;
};

void to_json(nlohmann::ordered_json& out, const LocalSshKey& key);

// Looks for id_ed25519, id_rsa, id_ecdsa (their ".pub") under $HOME/.ssh
// ($USERPROFILE when HOME is unset); when none serves, reads the public key
// from an id_ed25519 that lacks its ".pub" (`ssh-keygen -y`, the key is
// never overwritten), or generates id_ed25519 when there is none.
boost::asio::awaitable<Result<LocalSshKey>> remote_local_public_key_impl();

}  // namespace velkor::remote
