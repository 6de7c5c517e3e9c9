// The state directory's per-account layout: one profile directory per
// account, an "active" pointer, an e-mail index, and the one-time move of
// the older single-account layout into a profile.
//
// B/machine.key                  machine key (machinekey)
// B/active                       active account ID and "\n"
// B/index.json                   e-mail → account ID
// B/profiles/ACCOUNT/            one directory per account, 0700
//   state.json, wg.key, client.crt, client.key, coord-ca.crt
//
// The agent and the tool both change this tree; every file is replaced
// atomically through a unique temporary sibling, and nothing orders changes
// to several files. A replaced file keeps its owner; a file or directory
// that root creates gets the state directory's owner.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/walltime.h"
#include "internal/crypto/key.h"

namespace kavri::profile {

// One account profile, as listed by List.
struct Entry {
  std::string Email;      // the e-mail the index maps to the account, or empty
  std::string AccountID;  // the profile directory's name
  // Modification time of the profile's state.json; the zero time when it
  // has none.
  base::Time LastUsed;
};

// Whether text is a single path element usable as a profile directory:
// not empty, not "." or "..", no "/", "\" or ":", no control character.
bool ValidAccountID(std::string_view text);

// The `sub` claim of an access token, read without checking its signature.
base::Result<std::string> AccountIDFromJWT(std::string_view token);

// $XDG_STATE_HOME/kavri-agent/state.json, else
// $HOME/.local/state/kavri-agent/state.json, else empty.
std::string DefaultStateFilePath();

struct Layout {
  std::string Base;  // the state directory

  // The profile directory B/profiles/ACCOUNT (path only, not checked).
  std::string Dir(std::string_view account) const;
  // B/profiles/ACCOUNT/state.json (path only, not checked).
  std::string StateFile(std::string_view account) const;
  // B/profiles/ACCOUNT/wg.key (path only, not checked).
  std::string WGKeyFile(std::string_view account) const;
  std::string ActiveFile() const;
  std::string IndexFile() const;
  std::string ProfilesDir() const;

  // The owner that a file or directory root creates under the state
  // directory gets: the state directory's own, so that the agent's service
  // user can use what root made. Nothing when not root or when the state
  // directory belongs to root.
  std::optional<std::pair<uid_t, gid_t>> CreatedOwner() const;

  // Creates the profile directory (and missing parents) with mode 0700.
  base::Status EnsureDir(std::string_view account) const;

  // The active account ID, or empty when none is set. A pointer that is not
  // a valid account ID is logged and counts as none.
  base::Result<std::string> Active() const;
  // Points "active" at account; an empty account clears the pointer.
  base::Status SetActive(std::string_view account) const;

  // The e-mail → account ID index; empty when missing or not an object of
  // strings.
  base::Result<std::map<std::string, std::string>> Index() const;
  // Writes the index: two-space indent, keys sorted, final "\n", mode 0600.
  base::Status SaveIndex(const std::map<std::string, std::string>& index) const;

  // Points the index entry of email at account (replacing an earlier one)
  // and writes the index back; an index that does not decode is replaced.
  base::Status PutIndex(std::string_view email, std::string_view account) const;
  // Drops every e-mail that maps to account and writes the index back,
  // also when nothing was dropped.
  base::Status RemoveIndex(std::string_view account) const;
  // Removes the account's profile directory with everything in it (a
  // missing one is no error), then its index entries. Symbolic links are
  // removed as links, never followed. The active pointer is not looked at.
  base::Status Remove(std::string_view account) const;

  // The profiles, most recently used first.
  base::Result<std::vector<Entry>> List() const;

  // Writes the account's wg.key.
  base::Status SaveWGKey(std::string_view account, const crypto::PrivateKey& key) const;

  // Moves a tunnel key file and a certificate directory's bundle into the
  // account's profile. Files already in the profile are never replaced, and
  // paths inside another account's profile are left alone.
  base::Status AdoptKeyMaterial(std::string_view account, std::string_view key_path, std::string_view cert_dir) const;
};

struct MigrateResult {
  std::string account;
  bool migrated = false;
};

// Moves a legacy single-account layout (the state file at legacy_state_path,
// "wg.key" beside it, the bundle under "certs" beside it) into the profile
// of the account that its token names, and points "active" at it when no
// profile is active. Nothing in the profile is replaced: a tunnel key or
// state file already there stops the migration before anything moves, and
// a certificate already there is kept. The state file moves last; a
// half-done migration is not rolled back, and running it again finishes it.
base::Result<MigrateResult> MigrateLegacy(const Layout& layout, const std::string& legacy_state_path);

}  // namespace kavri::profile
