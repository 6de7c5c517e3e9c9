// The self-check mode's install check: can the agent at its place be
// upgraded by swapping files?
#include "internal/selfcheck/selfcheck.h"
#include "cmd/agent/run.h"
#include "cmd/agent/wiring.h"
#include "internal/base/exec.h"
#include "internal/base/logger.h"

namespace kavri::agentmain {

base::Status runInstallSelfcheck(const EnvLookup& env, const std::function<void(std::string_view)>& out) {
  // The installer tries a new agent from beside its place before it moves
  // it there; the check is about the place.
  std::string exe;
  if (auto placed = env(kSelfcheckExeEnv); placed && !placed->empty()) {
    exe = *placed;
  } else {
    auto own = base::ExecutablePath();
    if (!own)
      return base::Fail(base::Error::WithCause("--selfcheck: executable path: " + own.error().text(), own.error()));
    exe = *own;
  }
  auto r = selfcheck::Run(exe);
  if (r.Verdict == "no") {
    printFailingChecks(r, out);
    return base::Fail(ErrSelfcheckFailed);
  }
  base::Log("agent: 升级合规自检通过");
  return base::Ok();
}

}  // namespace kavri::agentmain
