// The episode shipper: sends the episode files to the coordination server
// in batches and deletes what it accepted, caps the closed episodes kept on
// disk, and the offline-cancel loop that closes episodes of peers that went
// offline between probe ticks.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "internal/agent/disconnect.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/path.h"

namespace kavri::agent {

namespace {

// shipLoop falls back to this when cfg.maxDiskEpisodes is zero or negative. The cap counts closed
// episodes; open ones are kept on top of it.
constexpr int kDefaultMaxDiskEpisodes = 200;
constexpr base::Duration kDefaultCancelInterval = std::chrono::seconds(3);

// The modification time in Unix nanoseconds and the size: an open episode
// is sent again only when its file changed.
std::optional<std::string> openFingerprint(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return std::to_string(ns) + ":" + std::to_string(static_cast<int64_t>(st.st_size));
}

}  // namespace

// Reads the episode files under dir, sends closed ones and sufficiently old open ones in one
// batch, and deletes the closed files after a successful send. An error comes back when the
// directory cannot be listed; a failed send still returns Ok. With a null sentOpen, open episodes
// are sent on each pass without a change check.
base::Status shipPending(const base::Context& ctx, const std::string& dir, base::Duration minOpenAge,
                         std::map<std::string, std::string>* sentOpen, const shipFn& ship, base::Time now) {
  namespace fs = std::filesystem;
  auto paths = episodeFilePaths(dir);
  if (!paths) return base::Fail(paths.error());
  std::vector<protocol::DisconnectEpisode> batch;
  std::vector<std::string> closedPaths;
  std::set<std::string> presentOpen;
  std::map<std::string, std::string> newPrints;
  for (const auto& path : *paths) {
    auto text = base::ReadFile(path);
    if (!text) continue;  // unreadable: left alone
    protocol::DisconnectEpisode ep;
    if (!base::json::Unmarshal(*text, ep)) {
      std::error_code rm;
      fs::remove(path, rm);  // it would never decode: drop it
      continue;
    }
    if (ep.EndedAt) {
      closedPaths.push_back(path);
      batch.push_back(std::move(ep));
      continue;
    }
    // Recorded before the age and fingerprint checks, so an open file skipped by either one keeps
    // its entry in sentOpen.
    presentOpen.insert(path);
    if (now.Sub(ep.StartedAt) < minOpenAge) continue;
    if (sentOpen != nullptr) {
      auto print = openFingerprint(path);
      if (!print) continue;
      auto seen = sentOpen->find(path);
      if (seen != sentOpen->end() && seen->second == *print) continue;
      newPrints[path] = *print;
    }
    batch.push_back(std::move(ep));
  }
  if (sentOpen != nullptr) {
    // Forgets fingerprints of files that are gone or now closed. This runs before the empty-batch
    // return, so the map is pruned even when there is nothing to send.
    std::erase_if(*sentOpen, [&](const auto& kv) { return !presentOpen.contains(kv.first); });
  }
  if (batch.empty()) return base::Ok();
  if (auto st = ship(ctx, batch); !st) return base::Ok();  // kept for the next pass
  for (const auto& p : closedPaths) {
    std::error_code rm;
    fs::remove(p, rm);
  }
  // Fingerprints are stored after a successful send. Storing them earlier would make a failed
  // batch look sent, and its open episodes would be skipped until their files changed.
  if (sentOpen != nullptr) {
    for (auto& [p, print] : newPrints) (*sentOpen)[p] = print;
  }
  return base::Ok();
}

base::Status capEpisodeDir(const std::string& dir, int keep) {
  auto eps = loadEpisodesFromDisk(dir);
  if (!eps) return base::Fail(eps.error());
  std::vector<const protocol::DisconnectEpisode*> closed;
  for (const auto& ep : *eps) {
    if (ep.EndedAt) closed.push_back(&ep);
  }
  // A negative keep would turn into a huge size_t in the next comparison and disable the cap.
  if (keep < 0) keep = 0;
  if (closed.size() <= static_cast<size_t>(keep)) return base::Ok();
  std::stable_sort(closed.begin(), closed.end(),
                   [](const auto* x, const auto* y) { return x->StartedAt.Before(y->StartedAt); });
  // With 205 closed episodes and keep at 200, drop is 5, so the five with the earliest StartedAt
  // are removed.
  const size_t drop = closed.size() - static_cast<size_t>(keep);
  for (size_t i = 0; i < drop; i++) {
    std::error_code rm;
    std::filesystem::remove(base::JoinPath({dir, episodeFileName(closed[i]->ID)}), rm);
  }
  return base::Ok();
}

void disconnectMonitor::shipLoop(const base::Context& ctx) {
  base::Ticker ticker(*clock, cfg.shipInterval);
  const int keep = cfg.maxDiskEpisodes > 0 ? cfg.maxDiskEpisodes : kDefaultMaxDiskEpisodes;
  while (ticker.Wait(ctx)) {
    (void)shipPending(ctx, cfg.dir, kMinOpenShipAge, &sentOpen, cfg.ship, wallNow());
    (void)capEpisodeDir(cfg.dir, keep);
  }
  ticker.Stop();
}

// Runs until ctx ends. Each round passes the current last-seen times to the recorder, which
// decides whether an open episode is dropped or closed.
void disconnectMonitor::cancelLoop(const base::Context& ctx) {
  base::Ticker ticker(*clock,
                      cfg.cancelInterval > base::Duration::zero() ? cfg.cancelInterval : kDefaultCancelInterval);
  while (ticker.Wait(ctx)) {
    if (!cfg.peers) continue;
    for (const auto& p : cfg.peers()) rec->cancelOpenIfPeerOffline(p.subject, p.lastSeenAt);
  }
  ticker.Stop();
}

}  // namespace kavri::agent
