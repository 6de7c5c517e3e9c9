// Release routes of the development server: manifests computed from the
// files of a release directory, the files themselves and the release
// target assigned to a device.
#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "tools/devserver/server.h"

namespace kavri::devserver {

namespace json = base::json;

namespace {

// 1 GiB (1,073,741,824 bytes) bounds a single read. Release files are held in memory whole, both
// to send them and to hash them for the manifest.
constexpr size_t kMaxReleaseFile = size_t{1} << 30;

// One path element that names an entry of its directory and nothing else.
bool plainName(std::string_view s) {
  // Dot and dot-dot contain no separator, so the test below would let them through, yet they name
  // the directory itself or its parent.
  if (s.empty() || s == "." || s == "..") return false;
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '/' || c == '\\' || c == '\0'; });
}

void writeJSONBody(httpx::ResponseWriter& w, int status, const std::string& text) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

void notFound(httpx::ResponseWriter& w, const std::string& what) {
  std::string body = R"({"code":"not_found","message":)";
  json::AppendQuoted(body, what);
  writeJSONBody(w, 404, body + "}");
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Optional manifest keys of a release.
struct ReleaseInfo {
  std::string ReleasedAt;
  std::string MinCompatibleVersion;
  std::string Notes;
  static json::Fields<ReleaseInfo> JsonFields() {
    return {{"released_at", &ReleaseInfo::ReleasedAt},
            {"min_compatible_version", &ReleaseInfo::MinCompatibleVersion},
            {"notes", &ReleaseInfo::Notes}};
  }
};

// The regular files of a release directory, sorted, without release.json.
std::vector<std::string> releaseFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened gives the same empty list as one without files.
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!plainName(name) || name == "release.json") continue;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is left out even when it points to a
    // regular file. An entry that vanishes after readdir returned it fails here and is skipped.
    if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order; sorting keeps the manifest keys in a stable sequence.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

void Server::SetReleaseTarget(const std::string& deviceID, const std::string& version) {
  std::lock_guard lk(mu_);
  // A later call replaces the earlier target. An empty version counts as no assignment, since
  // release answers 404 for it.
  releaseTargets_[deviceID] = version;
}

void Server::release(const httpx::ServerRequest& req, httpx::ResponseWriter& w) {
  std::string_view rest = std::string_view(req.path).substr(std::string_view("/v1/release/").size());
  if (rest == "target") {
    std::string target;
    {
      std::lock_guard lk(mu_);
      auto it = releaseTargets_.find(req.query.Get("device"));
      if (it != releaseTargets_.end()) target = it->second;
    }
    if (target.empty()) return notFound(w, "no release assigned to this device");
    std::string body = R"({"target":)";
    json::AppendQuoted(body, target);
    return writeJSONBody(w, 200, body + "}");
  }
  if (opts_.releaseDir.empty()) return notFound(w, "this server publishes no releases");

  // latest | file/NAME | versions/V | versions/V/file/NAME
  std::string version;
  std::string file;
  bool wantFile = false;
  if (rest == "latest" || rest.starts_with("file/")) {
    auto latest = base::ReadFileLimit(opts_.releaseDir + "/latest", 4096);
    if (!latest) return notFound(w, "no latest release");
    // Trimming lets the file end in a newline: "1.4.0\n" selects the directory 1.4.0.
    version = std::string(base::TrimSpace(*latest));
    if (rest != "latest") {
      wantFile = true;
      file = std::string(rest.substr(5));
    }
  } else if (rest.starts_with("versions/")) {
    rest.remove_prefix(9);
    const size_t slash = rest.find("/file/");
    // For "1.2/file/app.bin" slash is 3, so the version is "1.2" and the file starts at 3 + 6 = 9,
    // "app.bin". Without "/file/" slash is npos and the whole rest is the version.
    version = std::string(rest.substr(0, slash));
    if (slash != std::string_view::npos) {
      wantFile = true;
      file = std::string(rest.substr(slash + 6));
    }
  } else {
    return notFound(w, "unknown release route");
  }
  // Checked before the path is built, and for both sources of the name, the URL and the latest
  // file. "versions/1.2/other" also ends here, because its version still contains a slash.
  if (!plainName(version)) return notFound(w, "no such release");
  const std::string dir = opts_.releaseDir + "/" + version;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return notFound(w, "no such release");

  if (wantFile) {
    if (!plainName(file) || file == "release.json") return notFound(w, "no such file");
    auto data = base::ReadRegularFile(dir + "/" + file, kMaxReleaseFile, true);
    if (!data) return notFound(w, "no such file");
    w.header().Set("Content-Type", "application/octet-stream");
    w.WriteHeader(200);
    return w.Write(*data);
  }

  ReleaseInfo info;
  // release.json is optional: without it the three keys are written as empty strings and the files
  // are still listed.
  if (auto text = base::ReadFileLimit(dir + "/release.json", 1 << 20); text) (void)json::Unmarshal(*text, info);
  json::Writer out;
  out.BeginObject();
  out.Key("version");
  out.String(version);
  out.Key("released_at");
  out.String(info.ReleasedAt);
  out.Key("min_compatible_version");
  out.String(info.MinCompatibleVersion);
  out.Key("notes");
  out.String(info.Notes);
  out.Key("files");
  out.BeginObject();
  // Each manifest request reads and hashes the files again. Nothing is cached, so a changed
  // directory shows up in the next reply, at the cost of a full read.
  for (const std::string& name : releaseFiles(dir)) {
    auto data = base::ReadRegularFile(dir + "/" + name, kMaxReleaseFile, true);
    // A file that cannot be read is left out of the manifest; the rest is still served.
    if (!data) continue;
    out.Key(name);
    out.BeginObject();
    out.Key("sha256");
    out.String(sha256Hex(*data));
    out.Key("size");
    out.Int(static_cast<int64_t>(data->size()));
    out.EndObject();
  }
  out.EndObject();
  out.EndObject();
  auto text = std::move(out).Finish();
  if (!text) return notFound(w, text.error().text());
  writeJSONBody(w, 200, *text);
}

}  // namespace kavri::devserver
