// The upgrade-result reporter: reports each failed upgrade attempt found in
// the upgrade result file to the coordination server, once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "internal/agent/agent.h"
#include "internal/agent/upgrade.h"
#include "internal/base/json.h"
#include "internal/base/logger.h"
#include "internal/base/path.h"
#include "internal/base/walltime.h"
#include "internal/upgrade/upgrade.h"

namespace kavri::agent {
namespace {

// Used when StartUpgradeResultReporter is given a zero or negative interval.
constexpr base::Duration kUpgradeResultInterval = std::chrono::seconds(30);
// 1 << 20 is 1048576 bytes; a file of exactly that size is still accepted, one byte more is not.
constexpr size_t kResultFileMax = 1 << 20;

// Both functions are swapped or copied under mu and called only after it is released, so a slow
// poster or directory lookup does not hold up a setter.
struct reporterHooks {
  std::mutex mu;
  UpgradeResultPoster poster;
  std::function<std::vector<std::string>()> dirs;
};
reporterHooks& hooks() {
  static reporterHooks h;
  return h;
}

// The upgrade manager's log directories on this platform, in its order.
std::vector<std::string> defaultResultDirs() {
  return upgrade::ExecLogDirCandidates("linux", [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  });
}

// The file's content; in an untrusted directory only a regular file, not a
// link, owned by root or us and writable by nobody else.
std::optional<std::string> readResultFile(const std::string& path, bool trusted) {
  // O_NONBLOCK keeps the open of a FIFO under this name from waiting for a writer. O_NOFOLLOW is
  // added only for an untrusted directory, so the trusted one may hold a link to the result.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (trusted ? 0 : O_NOFOLLOW);
  base::UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  // The checks use the open descriptor rather than the path, so the file examined is the file read
  // even if the name is replaced in between.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!trusted) {
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return std::nullopt;
    // Mode 0644 passes, since 0644 & 022 is 0; mode 0664 leaves 020 and is refused.
    if ((st.st_mode & 022) != 0) return std::nullopt;
  }
  if (st.st_size < 0 || static_cast<size_t>(st.st_size) > kResultFileMax) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file can grow after fstat reported its size, so the limit is checked again after each
    // chunk.
    if (out.size() > kResultFileMax) return std::nullopt;
  }
  return out;
}

}  // namespace

UpgradeResultPoster setUpgradeResultPoster(UpgradeResultPoster fn) {
  std::lock_guard lk(hooks().mu);
  return std::exchange(hooks().poster, std::move(fn));
}

std::function<std::vector<std::string>()> setUpgradeResultDirs(std::function<std::vector<std::string>()> fn) {
  std::lock_guard lk(hooks().mu);
  return std::exchange(hooks().dirs, std::move(fn));
}

std::optional<protocol::UpgradeResultReport> readLatestUpgradeResultFile(const std::vector<std::string>& dirs) {
  std::optional<protocol::UpgradeResultReport> best;
  base::Time bestStart;
  for (size_t i = 0; i < dirs.size(); i++) {
    auto text = readResultFile(base::JoinPath({dirs[i], upgrade::kResultFileName}), i == 0);
    if (!text) continue;
    protocol::UpgradeResultReport r;
    if (!base::json::Unmarshal(*text, r)) continue;
    auto started = base::Time::ParseRFC3339(r.StartedAt);
    if (!started) continue;
    // On equal start times the earlier directory keeps its result. With 10:00 in the first and
    // 11:00 in the second, the second replaces it.
    if (!best || started->After(bestStart)) {
      best = r;
      bestStart = *started;
    }
  }
  return best;
}

std::optional<protocol::UpgradeResultReport> readLatestUpgradeResultFile() {
  std::function<std::vector<std::string>()> dirs;
  {
    std::lock_guard lk(hooks().mu);
    dirs = hooks().dirs;
  }
  return readLatestUpgradeResultFile(dirs ? dirs() : defaultResultDirs());
}

base::Status Agent::StartUpgradeResultReporter(const base::Context& ctx, base::Duration interval) {
  // The exchange lets one caller per agent through: a later call returns Ok, starts nothing, and
  // its interval is ignored.
  if (lifecycle.upgradeResultOnce.exchange(true)) return base::Ok();
  if (interval <= base::Duration::zero()) interval = kUpgradeResultInterval;
  (void)lifecycle.processTasks.Go([this, ctx, interval](const base::Context& group) {
    // c ends with the caller's context or with the task group, whichever comes first. Both the
    // step and the wait between steps use it.
    auto [c, cancel] = base::Context::WithCancel(ctx);
    auto stop = group.OnDone(cancel);
    for (;;) {
      upgradeResultStep(c);
      if (c.WaitFor(interval)) break;
    }
    cancel();
  });
  return base::Ok();
}

// One tick of the reporter. mu is taken only for short reads and writes and is not held during the
// post. An attempt that is neither remembered nor answered by a stop is posted again on the next
// tick, which is how failures are retried.
void Agent::upgradeResultStep(const base::Context& ctx) {
  std::string deviceID;
  {
    std::lock_guard lk(mu);
    if (lifecycle.upgradeResultStopped) return;
    deviceID = session.device.ID;
  }
  if (deviceID.empty()) return;
  auto report = readLatestUpgradeResultFile();
  if (!report || report->State != "failed") return;
  {
    std::lock_guard lk(mu);
    // Target and start time together identify an attempt, so a second failure of 1.2.0 with a
    // later started_at is reported again.
    if (report->Target == lifecycle.upgradeResultTarget && report->StartedAt == lifecycle.upgradeResultStartedAt)
      return;
  }
  UpgradeResultPoster poster;
  {
    std::lock_guard lk(hooks().mu);
    poster = hooks().poster;
  }
  base::Status st;
  if (poster) {
    st = poster(ctx, deviceID, *report);
  } else if (auto c = apiClient()) {
    st = c->ReportUpgradeResult(ctx, deviceID, *report);
  } else {
    st = base::Failf("apiclient not ready");
  }
  auto remember = [&] {
    std::lock_guard lk(mu);
    lifecycle.upgradeResultTarget = report->Target;
    lifecycle.upgradeResultStartedAt = report->StartedAt;
  };
  if (st) {
    remember();
    return;
  }
  const auto* api = base::As<apiclient::APIError>(st.error());
  // An empty code tells a missing endpoint from a 404 the endpoint itself answered with a code;
  // the latter falls through to the warning below and is retried.
  if (api && api->Status == 404 && api->Code.empty()) {
    {
      std::lock_guard lk(mu);
      lifecycle.upgradeResultStopped = true;
    }
    base::Logf("agent: coord 无 upgrade-result 端点(老版本),结果上报器关停到重启");
    return;
  }
  // The same report would be refused again, so it counts as handled; a later attempt is still
  // posted.
  if (api && api->Status == 400) {
    remember();
    base::LogWarnf("agent: upgrade-result 被 coord 校验拒绝(400,丢弃该条): {}", api->Message);
    return;
  }
  base::LogWarnf("agent: ReportUpgradeResult error: {}", st.error());
}

}  // namespace kavri::agent
