// The disconnect episode recorder: a pre-roll ring of tick samples, one
// open episode per subject, and one JSON file per episode in the episode
// directory, which the shipper and the diagnostics read.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "internal/agent/disconnect.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/path.h"

namespace kavri::agent {

namespace {

// An episode opens only for a peer the coordination server saw this
// recently; one that closes automatically younger than kMinEpisodeAge is
// dropped rather than kept.
constexpr base::Duration kLastSeenFresh = std::chrono::seconds(120);
constexpr base::Duration kMinEpisodeAge = std::chrono::seconds(180);

// The limit is inclusive: 120 s ago is still recent. A zero time means never seen and is not
// recent, while a time ahead of now gives a negative gap and is.
bool seenRecently(base::Time lastSeen, base::Time now) {
  return !lastSeen.IsZero() && now.Sub(lastSeen) <= kLastSeenFresh;
}

}  // namespace

// Drops from the front, so the newest samples stay: with size 20, the 21st push removes the oldest
// one. Size 0 keeps nothing and a negative size sets no bound.
void sampleRing::push(const protocol::DisconnectSample& s) {
  buf.push_back(s);
  if (size >= 0 && buf.size() > static_cast<size_t>(size)) {
    buf.erase(buf.begin(), buf.end() - size);
  }
}

// The name depends on the id alone, so writing an episode again replaces its file and
// removePersisted finds it without any stored path.
std::string episodeFileName(const std::string& id) {
  std::string name = id;
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '/' || c == ':' || c == '|'; }, '_');
  return name + ".json";
}

base::Result<std::vector<std::string>> episodeFilePaths(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
    return base::Fail(base::PathError("open", dir, ec.value()));
  }
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return base::Fail(base::PathError("readdirent", dir, ec.value()));
    entries.push_back(*it);
  }
  // Directory iteration has no defined order; sorting gives callers the same sequence on each
  // pass.
  std::sort(entries.begin(), entries.end(),
            [](const auto& x, const auto& y) { return x.path().filename() < y.path().filename(); });
  std::vector<std::string> out;
  for (const auto& e : entries) {
    std::error_code dec;
    if (e.is_directory(dec) || e.path().extension() != ".json") continue;
    out.push_back(e.path().string());
  }
  return out;
}

// Only a failed listing is an error. A file that can't be read or decoded is left out of the
// result but stays on disk.
base::Result<std::vector<protocol::DisconnectEpisode>> loadEpisodesFromDisk(const std::string& dir) {
  auto paths = episodeFilePaths(dir);
  if (!paths) return base::Fail(paths.error());
  std::vector<protocol::DisconnectEpisode> out;
  for (const auto& path : *paths) {
    auto text = base::ReadFile(path);
    if (!text) continue;
    protocol::DisconnectEpisode ep;
    if (!base::json::Unmarshal(*text, ep)) continue;
    out.push_back(std::move(ep));
  }
  return out;
}

episodeRecorder::episodeRecorder(std::string deviceID, sampleRing ring, std::function<base::Time()> now, int maxSamples,
                                 std::string dir)
    : deviceID_(std::move(deviceID)),
      ring_(std::move(ring)),
      now_(std::move(now)),
      maxSamples_(maxSamples),
      dir_(std::move(dir)) {
  (void)base::MkdirAll(dir_, 0700);
  // Runs while open_ is still empty, so each file found without an end time comes from an earlier
  // run.
  closeOrphanOpenEpisodes();
}

void episodeRecorder::closeOrphanOpenEpisodes() {
  std::lock_guard lk(mu_);
  auto eps = loadEpisodesFromDisk(dir_);
  if (!eps) return;
  const base::Time now = now_();
  for (auto& ep : *eps) {
    if (ep.EndedAt) continue;
    // An orphan that started 200 s ago is closed as not recovered with DurationSec 200; one that
    // started 60 s ago is deleted.
    if (now.Sub(ep.StartedAt) >= kMinEpisodeAge) {
      closeAndPersist(ep, false, kNoteRestart);
    } else {
      removePersisted(ep.ID);
    }
  }
}

// Samples added here live in memory until the episode closes, because nothing is written on this
// path. After a restart an orphan therefore has only the samples saved when it opened.
void episodeRecorder::observe(const protocol::DisconnectSample& s) {
  std::lock_guard lk(mu_);
  ring_.push(s);
  for (auto& [_, o] : open_) {
    // The count includes the pre-roll: with 20 samples taken from the ring and a maximum of 50, an
    // episode accepts 30 more.
    if (o.count >= maxSamples_) continue;
    o.ep.Samples.push_back(s);
    o.count++;
  }
}

void episodeRecorder::onDown(const std::string& subject, const std::string& peerKey, const std::string& trigger,
                             base::Time lastSeen) {
  std::lock_guard lk(mu_);
  const base::Time now = now_();
  // A peer not seen recently is probably offline rather than cut off, so its failed probes open
  // nothing.
  if (!seenRecently(lastSeen, now)) return;
  // A repeated down for the same subject keeps the running episode with its original start and
  // trigger.
  if (open_.contains(subject)) return;
  openEpisode o;
  o.ep.ID = deviceID_ + "|" + subject + "|" + now.UTC().RFC3339();
  o.ep.Subject = subject;
  o.ep.PeerPublicKey = peerKey;
  o.ep.StartedAt = now;
  o.ep.Trigger = trigger;
  o.ep.Samples = ring_.buf;
  if (maxSamples_ >= 0 && o.ep.Samples.size() > static_cast<size_t>(maxSamples_)) {
    // Trims from the front, keeping the samples closest to the outage.
    o.ep.Samples.erase(o.ep.Samples.begin(), o.ep.Samples.end() - maxSamples_);
  }
  o.count = static_cast<int>(o.ep.Samples.size());
  // Written while still open, so that a restart finds the file and can close it. It has to come
  // before the emplace below, which moves the episode away.
  persist(o.ep);
  open_.emplace(subject, std::move(o));
}

// Returns the closed episode, or nothing if none is open, as when onDown refused it or
// cancelOpenIfPeerOffline ended it first. There is no minimum age: a recovered outage is kept
// however short.
std::optional<protocol::DisconnectEpisode> episodeRecorder::onUp(const std::string& subject, const std::string& note) {
  std::lock_guard lk(mu_);
  auto it = open_.find(subject);
  if (it == open_.end()) return std::nullopt;
  // Moved out first, since erasing the entry destroys what it holds.
  protocol::DisconnectEpisode ep = std::move(it->second.ep);
  open_.erase(it);
  closeAndPersist(ep, true, note);
  return ep;
}

void episodeRecorder::cancelOpenIfPeerOffline(const std::string& subject, base::Time lastSeen) {
  std::lock_guard lk(mu_);
  auto it = open_.find(subject);
  if (it == open_.end()) return;
  const base::Time now = now_();
  // A zero lastSeen also counts as offline here.
  if (seenRecently(lastSeen, now)) return;
  protocol::DisconnectEpisode ep = std::move(it->second.ep);
  open_.erase(it);
  // Measured from the start of the episode, not from when the peer was last seen: at 100 s the
  // file is deleted, at 180 s it is closed and kept.
  if (now.Sub(ep.StartedAt) >= kMinEpisodeAge) {
    closeAndPersist(ep, false, kNoteOffline);
  } else {
    removePersisted(ep.ID);  // a short outage of a peer that went offline is not an episode
  }
}

// Unlike the offline case this applies no minimum age, so even a young episode is closed and kept.
void episodeRecorder::closeOpenNotIn(const std::set<std::string>& present, std::string_view note) {
  std::lock_guard lk(mu_);
  if (present.empty()) return;  // an empty list says nothing about any peer
  for (auto it = open_.begin(); it != open_.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    protocol::DisconnectEpisode ep = std::move(it->second.ep);
    it = open_.erase(it);
    closeAndPersist(ep, false, note);
  }
}

std::vector<std::string> episodeRecorder::openSubjects() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(open_.size());
  for (const auto& [s, _] : open_) out.push_back(s);
  return out;
}

// Callers hold mu_, which is not recursive, so neither this nor the file helpers below may lock
// it. It changes ep in place, which is how onUp returns the finished form. EndedAt is what marks a
// file as closed for the orphan pass.
void episodeRecorder::closeAndPersist(protocol::DisconnectEpisode& ep, bool recovered, std::string_view note) {
  const base::Time now = now_();
  ep.EndedAt = now;
  // Whole seconds, cut rather than rounded: 179.9 s becomes 179.
  ep.DurationSec = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(ep.StartedAt)).count();
  ep.Recovered = recovered;
  ep.RecoveryNote = std::string(note);
  persist(ep);
}

void episodeRecorder::persist(const protocol::DisconnectEpisode& ep) {
  auto text = base::json::Marshal(ep);
  if (!text) return;
  // The kit writes a hidden temporary sibling and renames it into place,
  // so the shipper never reads half a file.
  (void)base::WriteFileAtomic(base::JoinPath({dir_, episodeFileName(ep.ID)}), *text, 0600);
}

// Errors are ignored. A file that could not be removed still has no end time, so the orphan pass
// of the next start deals with it.
void episodeRecorder::removePersisted(const std::string& id) {
  std::error_code ec;
  std::filesystem::remove(base::JoinPath({dir_, episodeFileName(id)}), ec);
}

}  // namespace kavri::agent
