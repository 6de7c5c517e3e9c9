// The release manifest: its URLs, how it is fetched, the version order and
// the choice of release files for a platform.
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/httpx/query.h"
#include "internal/upgrade/upgrade.h"

namespace kavri::upgrade {

namespace {

// The value of a field's leading decimal digits; 0 without any.
uint64_t leadingNumber(std::string_view field) {
  uint64_t n = 0;
  for (char c : field) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// The result has at least one element: "" gives one empty field and "1." gives "1" and "". The
// views point into the caller's text and must not outlive it.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// The version as one escaped path segment; "." and ".." are spelled out so
// that no client folds them into the path.
std::string versionSegment(std::string_view v) {
  if (v == ".") return "%2E";
  if (v == "..") return "%2E%2E";
  return httpx::PathEscape(v);
}

// The body of a manifest reply may not exceed this.
constexpr size_t kMaxManifestBytes = 4u << 20;

}  // namespace

// Compares up to three dot fields as numbers after dropping one leading "v", so "v1.9.0" is less
// than "1.10.0" because 9 < 10, where a text comparison would say the opposite. Text after a
// field's digits is ignored. When the shared fields are equal, the version with fewer fields is
// the lesser: "1.2" comes before "1.2.0".
bool VersionLess(std::string_view a, std::string_view b) {
  if (a == b) return false;
  if (a.starts_with('v')) a.remove_prefix(1);
  if (b.starts_with('v')) b.remove_prefix(1);
  const auto fa = splitDots(a);
  const auto fb = splitDots(b);
  for (size_t i = 0; i < 3 && i < fa.size() && i < fb.size(); i++) {
    const uint64_t na = leadingNumber(fa[i]);
    const uint64_t nb = leadingNumber(fb[i]);
    if (na != nb) return na < nb;
  }
  return fa.size() < fb.size();
}

bool needFileForPlatform(std::string_view name, std::string_view platform, std::string_view processor) {
  // The ".sh" exclusion lets "kavri-install-mac.sh" pass on to the fixed names below, although it
  // has the "kavri-" prefix. A binary such as "agent-linux-amd64" must end in "linux-amd64" for
  // that pair.
  if ((name.starts_with("agent-") || name.starts_with("kavri-")) && !name.ends_with(".sh")) {
    const std::string suffix = std::string(platform) + "-" + std::string(processor);
    return name.ends_with(suffix);
  }
  if (name == "kavri-install-mac.sh" || name == "uninstall-mac.sh" || name == "README.txt" || name == "coord-ca.crt") {
    return platform == "darwin";
  }
  if (name == "uninstall-linux.sh" || name == "uninstall-synology.sh") return platform == "linux";
  return false;
}

bool plainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and
  // be refused as control characters.
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string Manager::manifestURL() const {
  if (!TargetVersion.empty()) return CoordURL + "/v1/release/versions/" + versionSegment(TargetVersion);
  return CoordURL + "/v1/release/latest";
}

// Makes the same TargetVersion choice as manifestURL, so the files of a pinned version are asked
// for under the path its manifest came from.
std::string Manager::fileURL(std::string_view name) const {
  if (!TargetVersion.empty()) {
    return CoordURL + "/v1/release/versions/" + versionSegment(TargetVersion) + "/file/" + std::string(name);
  }
  return CoordURL + "/v1/release/file/" + std::string(name);
}

base::Result<Manifest> FetchManifestVersion(const base::Context& ctx, const std::string& coordURL,
                                            const std::string& caCertPath, const std::string& version) {
  auto client = HTTPClientForCA(caCertPath);
  if (!client) return base::Fail(client.error());
  // A temporary Manager holding just the two fields manifestURL reads, so the URL rule stays in
  // one place.
  Manager m;
  m.CoordURL = coordURL;
  m.TargetVersion = version;
  auto resp = client->Get(ctx, m.manifestURL());
  if (!resp) return base::Fail(resp.error());
  if (resp->status() != 200) {
    const int status = resp->status();
    resp->Close();
    return base::Failf("status {}", status);
  }
  // One byte over the limit is requested, so a body of exactly 4194304 bytes passes and a longer
  // one shows itself by its size instead of being cut short and parsed.
  auto body = resp->ReadAll(kMaxManifestBytes + 1);
  resp->Close();
  if (!body) return base::Fail(base::Wrap(body.error(), "read"));
  if (body->size() > kMaxManifestBytes) return base::Failf("read: manifest exceeds {} bytes", kMaxManifestBytes);
  Manifest out;
  if (base::Status st = base::json::Decode(*body, out); !st) return base::Fail(base::Wrap(st.error(), "parse"));
  return out;
}

base::Result<Manifest> Manager::fetchManifest(const base::Context& ctx) const {
  return FetchManifestVersion(ctx, CoordURL, CACertPath, TargetVersion);
}

}  // namespace kavri::upgrade
