// Where the tool finds the coordination CA file the agent trusts.
#include <sys/stat.h>

#include <map>
#include <vector>

#include "internal/base/path.h"
#include "internal/localapi/server.h"
#include "internal/profile/profile.h"

namespace kavri::localapi {

namespace {

bool isFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

constexpr std::string_view kCAFile = "coord-ca.crt";

}  // namespace

// In order: the certificate directory's file, the configured CA path, the
// state directory's "certs" file, the active profile's file, then every
// profile of the index. Account ids come from files the tool writes; an id
// that is not a single clean path element is passed over, so no id leads
// outside "profiles".
std::string resolveCoordCAPath(const std::string& certDir, const std::string& coordCAPath,
                               const std::string& stateDir) {
  std::vector<std::string> candidates;
  if (!certDir.empty()) candidates.push_back(base::JoinPath({certDir, kCAFile}));
  if (!coordCAPath.empty()) candidates.push_back(coordCAPath);
  if (!stateDir.empty()) {
    candidates.push_back(base::JoinPath({stateDir, "certs", kCAFile}));
    profile::Layout layout{stateDir};
    if (base::Result<std::string> active = layout.Active(); active && profile::ValidAccountID(*active)) {
      candidates.push_back(base::JoinPath({layout.Dir(*active), kCAFile}));
    }
    if (base::Result<std::map<std::string, std::string>> index = layout.Index(); index) {
      for (const auto& [email, account] : *index) {
        if (profile::ValidAccountID(account)) candidates.push_back(base::JoinPath({layout.Dir(account), kCAFile}));
      }
    }
  }
  for (const std::string& c : candidates) {
    if (isFile(c)) return c;
  }
  return "";
}

}  // namespace kavri::localapi
