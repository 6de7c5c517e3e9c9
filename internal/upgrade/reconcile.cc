// The systemd unit reconcile of an eligible host: the unit on disk is
// brought up to the one this release ships, carrying the host's
// coordination URL and CA forward, and the service is restarted with the
// pending-up marker set. A failure after the unit changed rolls back.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/logger.h"
#include "internal/base/text.h"
#include "internal/certstore/pem.h"
#include "internal/upgrade/upgrade.h"

namespace kavri::upgrade {

namespace {

// reconcileTriggered tests for the sentinel's presence with lstat and does not read this text.
constexpr std::string_view kSentinelContent = "reconcile-restart-pending\n";

// systemd reads "%" in a start line as a specifier and "$" as a variable;
// each doubled stands for itself, as the installer writes them.
std::string unitEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%' || c == '$') out.push_back(c);
    out.push_back(c);
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

std::string encodePEMBlock(std::string_view type, std::string_view der) {
  // Base64 takes four characters for every three bytes, rounded up, and EVP_EncodeBlock adds a
  // NUL, hence the extra byte. 100 bytes of DER need 4 * 34 + 1 = 137; the resize then drops the
  // NUL, leaving 136 characters in lines of 64, 64 and 8.
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  b64.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::string out = fmt::format("-----BEGIN {}-----\n", type);
  for (size_t i = 0; i < b64.size(); i += 64) {
    out += b64.substr(i, 64);
    out += '\n';
  }
  out += fmt::format("-----END {}-----\n", type);
  return out;
}

// Writes B (only the certificates of ca) and its marker; the CA value for
// the new unit.
std::string backfillCoordCA(const std::string& b, std::string_view ca) {
  const std::string dir = b.substr(0, b.rfind('/'));
  if (base::Status st = base::MkdirAll(dir.empty() ? "/" : dir, 0755); !st) {
    base::LogWarnf("upgrade reconcile: coord-ca 回填跳过:mkdir: {}", st.error().text());
    return "";
  }
  // A unique sibling renamed into place: the file is public (0644), and the
  // directory may already hold a planted link at a fixed staging name.
  base::WriteFileOptions o;
  o.mode = 0644;
  if (base::Status st = base::WriteFileAtomic(b, ca, o); !st) {
    if (base::As<base::RenameFailure>(st.error()) != nullptr) {
      base::LogWarnf("upgrade reconcile: coord-ca 回填跳过:rename: {}", st.error().text());
    } else {
      base::LogWarnf("upgrade reconcile: coord-ca 回填跳过:写临时文件: {}", st.error().text());
    }
    return "";
  }
  // A failed marker is only logged because the CA itself is already usable.
  // resolveCoordCAForRender looks at whether the marker exists, not at the hash inside it.
  if (base::Status st = base::WriteFileAtomic(b + ".backfill-by-upgrade", sha256Hex(ca) + "\n", o); !st) {
    base::LogWarnf("upgrade reconcile: coord-ca backfill 标记写入失败(文件已落,下轮按有主保留): {}", st.error().text());
  }
  return b;
}

base::Status writeWhole(const std::string& path, std::string_view data) {
  base::WriteFileOptions o;
  o.mode = 0644;
  return base::WriteFileAtomic(path, data, o);
}

}  // namespace

ReconcilePaths& reconcilePaths() {
  // One set of paths for the whole process, handed out by mutable reference: a changed path is
  // seen by the functions here on their next call.
  static ReconcilePaths p;
  return p;
}

std::string renderUnit(std::string_view tmpl, std::string_view url, std::string_view ca) {
  auto replaceAll = [](std::string s, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a value that itself contains the placeholder
    // is not expanded again without end.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
    return s;
  };
  return replaceAll(replaceAll(std::string(tmpl), "COORD_URL_PLACEHOLDER", unitEscape(url)), "COORD_CA_PLACEHOLDER",
                    unitEscape(ca));
}

// Each certificate is encoded afresh with 64-column lines, and other blocks are dropped. The same
// certificates therefore give the same bytes whatever the line width of the source, which the byte
// comparison in resolveCoordCAForRender relies on. No certificate gives an empty string.
std::string certificateBlocksPEM(std::string_view pem) {
  std::string out;
  for (const certstore::PEMBlock& block : certstore::DecodePEM(pem)) {
    if (block.type == "CERTIFICATE") out += encodePEMBlock(block.type, block.bytes);
  }
  return out;
}

// Chooses the CA path for the new unit and may write the shared CA file on the way. Past the first
// return, fromUnit is either empty or exactly that shared path, so the later branches only decide
// between keeping, adding or dropping this one path.
std::string resolveCoordCAForRender(const std::string& fromUnit, const std::string& caPath) {
  const std::string& b = reconcilePaths().coordCA;
  const std::string m = b + ".backfill-by-upgrade";
  if (!fromUnit.empty() && fromUnit != b) return fromUnit;

  // Only the certificates of the agent's CA file are published: a key
  // block kept behind the certificate must not land in a public file.
  std::string usable;
  if (!caPath.empty()) {
    // An unreadable file is passed over without a log line; usable stays empty and the branch
    // below decides as if no CA had been configured.
    if (auto c = base::ReadRegularFile(caPath, 4 << 20); c) {
      if (certstore::ValidCAPEM(*c)) {
        usable = certificateBlocksPEM(*c);
      } else {
        base::Logf("upgrade reconcile: coord-ca 回填跳过:{} 不是合法 CA PEM", caPath);
      }
    }
  }
  if (usable.empty()) {
    if (fromUnit.empty()) return "";
    struct stat st {};
    // Only a file known to be absent makes the flag go. Any other stat error, such as a denied
    // directory, says nothing about the file, so the flag is kept.
    if (::stat(b.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        base::LogWarnf(
            "upgrade reconcile: coord-ca flag 指向缺失文件 {} 且 cert-dir 无可用 CA,丢弃 flag(避免重启 fatal)", b);
        return "";
      }
      base::LogWarnf("upgrade reconcile: coord-ca 回填跳过:读 {}: {}(保留现状 flag)", b,
                     base::PathError("stat", b, errno).text());
    }
    return b;
  }
  auto existing = base::ReadFileLimit(b, 4 << 20);
  if (existing) {
    // With the right content already there, the path is returned even when the unit had no CA
    // flag, so the rendered unit gains one.
    if (*existing == usable) return b;
    struct stat st {};
    // The marker tells who owns a differing file. With it, an earlier backfill wrote the file and
    // it may be rewritten; without it, the file is kept and the unit's own value, possibly empty,
    // is carried on.
    if (::stat(m.c_str(), &st) != 0) {
      base::Logf(
          "upgrade reconcile: coord-ca 回填跳过:{} 已存在且与 cert-dir 不同(无 backfill 标记,判定为有主文件,保留)", b);
      return fromUnit;
    }
    base::Logf("upgrade reconcile: coord-ca 回填修复:{} 与本机 cert-dir CA 不同且有 backfill 标记,重写", b);
    return backfillCoordCA(b, usable);
  }
  // A file that exists but cannot be read is not overwritten, since its owner cannot be judged;
  // only absence leads to a fresh backfill.
  if (base::IsNotExist(existing.error())) return backfillCoordCA(b, usable);
  base::LogWarnf("upgrade reconcile: coord-ca 回填跳过:读 {}: {}", b, existing.error().text());
  return fromUnit;
}

// Removes differences that should not cause a restart: carriage returns, blanks at line ends and
// newlines at the end of the text. "A=1 \r\n\n" and "A=1" come out the same. Indentation, comments
// and blank lines between others still count.
std::string normalizeUnit(std::string_view text) {
  std::string out;
  std::string line;
  auto flush = [&] {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    out += line;
    line.clear();
  };
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      flush();
      out.push_back('\n');
    } else {
      line.push_back(c);
    }
  }
  // The last line may have no newline, so its trailing blanks are trimmed here.
  flush();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Reads the coordination URL and CA from the unit's own start line. It fails on anything it cannot
// read exactly, and the caller then leaves the unit alone instead of rendering it from a guess. A
// flag that is not present leaves its field empty, which is not an error here.
base::Result<ServiceCoord> unitFileCoord(std::string_view text) {
  // Logical lines: a backslash at a line's end continues it; a comment
  // line inside a continued one is skipped, as systemd reads it.
  std::vector<std::string> lines;
  std::string cur;
  bool continued = false;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(at, end - at));
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    const std::string_view trimmed = base::TrimSpace(line);
    // The skip leaves continued set, so the line after the comment still joins the one before it.
    if (continued && (trimmed.starts_with('#') || trimmed.starts_with(';'))) continue;
    continued = !line.empty() && line.back() == '\\';
    // The backslash becomes a space, so the words on either side of the line break stay apart.
    if (continued) line.back() = ' ';
    cur += line;
    if (!continued) {
      lines.push_back(std::move(cur));
      cur.clear();
    }
  }
  // Text that ends on a continued line still yields what was gathered so far.
  if (!cur.empty()) lines.push_back(std::move(cur));

  std::string section;
  std::optional<std::string> start;
  for (const std::string& raw : lines) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    if (line.starts_with('[')) {
      section = std::string(line);
      continue;
    }
    const size_t eq = line.find('=');
    if (section != "[Service]" || eq == std::string_view::npos) continue;
    if (base::TrimSpace(line.substr(0, eq)) != "ExecStart") continue;
    const std::string value(base::TrimSpace(line.substr(eq + 1)));
    // An empty assignment clears the earlier ones, as systemd does: "ExecStart=/a", "ExecStart=",
    // "ExecStart=/b" leaves "/b". Without the clearing line, the second command is refused because
    // it is unclear which one holds the values.
    if (value.empty()) {
      start.reset();
    } else if (start) {
      return base::Failf("more than one ExecStart=");
    } else {
      start = value;
    }
  }
  if (!start) return base::Failf("no ExecStart= in [Service]");

  std::vector<std::string> words;
  for (std::string_view rest = *start; !rest.empty();) {
    const size_t b = rest.find_first_not_of(" \t");
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    const size_t e = std::min(rest.find_first_of(" \t"), rest.size());
    std::string_view word = rest.substr(0, e);
    rest.remove_prefix(e);
    if (word.find_first_of("\"'\\") != std::string_view::npos) {
      return base::Failf("quotes or a backslash in its start line, which are not read here");
    }
    // A variable is the environment's; its words are judged in the loaded
    // start line, not taken from the file.
    if (word.starts_with('$') && !word.starts_with("$$")) continue;
    std::string plain;
    for (size_t i = 0; i < word.size(); ++i) {
      // A doubled sign gives one character and the extra i++ steps over its twin: "50%%" becomes
      // "50%". A single sign, also at the word's end, is refused because its expansion is not
      // known from the file.
      if ((word[i] == '%' || word[i] == '$') && i + 1 < word.size() && word[i + 1] == word[i]) {
        plain += word[i++];
      } else if (word[i] == '%' || word[i] == '$') {
        return base::Failf("a specifier or a variable inside a word of its start line: {}", word);
      } else {
        plain += word[i];
      }
    }
    words.push_back(std::move(plain));
  }
  // Reached when the start line consists solely of variables, which were skipped above.
  if (words.empty()) return base::Failf("an empty ExecStart=");
  // The first word is the program (after systemd's prefixes).
  ServiceCoord own;
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "--") break;
    // Both spellings are accepted by reducing "--coord" to "-coord" before the comparison.
    if (w.starts_with("--")) w.remove_prefix(1);
    for (auto [flag, into] :
         {std::pair{std::string_view("-coord"), &own.url}, std::pair{std::string_view("-coord-ca"), &own.ca}}) {
      // The "=" check keeps the two flags apart: "-coord-ca=x" also starts with "-coord", but the
      // next character is "-", so only the second pair matches. The value may also be the
      // following word, and a repeated flag takes its last value. A flag without "=" as the last
      // word is ignored.
      if (w.starts_with(flag) && w.size() > flag.size() && w[flag.size()] == '=') {
        *into = std::string(w.substr(flag.size() + 1));
      } else if (w == flag && i + 1 < words.size()) {
        *into = words[++i];
      }
    }
  }
  return own;
}

bool unitNeedsReconcile(std::string_view onDisk, std::string_view rendered) {
  return normalizeUnit(onDisk) != normalizeUnit(rendered);
}

// Renders the unit this host should have and says whether a reconcile is due. A leftover sentinel
// triggers one even when the unit already matches, because the restart may not have been
// completed.
base::Result<reconcileGate> reconcileTriggered(const base::Context&, const ServiceCoord& coord,
                                               const std::string& caPath, std::string_view tmpl) {
  auto text = base::ReadFileLimit(reconcilePaths().unit, 4 << 20);
  if (!text) return base::Fail(base::Wrap(text.error(), "read on-disk unit"));
  // Checked before resolveCoordCAForRender, which can write the CA file; without a URL nothing on
  // disk is touched.
  if (coord.url.empty()) return base::Failf("no --coord in the service's start line");
  std::string ca = resolveCoordCAForRender(coord.ca, caPath);
  reconcileGate g;
  g.rendered = renderUnit(tmpl, coord.url, ca);
  struct stat st {};
  g.triggered = unitNeedsReconcile(*text, g.rendered) || ::lstat(reconcilePaths().sentinel.c_str(), &st) == 0;
  return g;
}

// Must be written before the unit is replaced. If the process stops after that, the unit already
// equals the rendered one and the sentinel alone makes the next run finish the restart.
base::Status writeSentinel() {
  const std::string& s = reconcilePaths().sentinel;
  if (base::Status st = base::MkdirAll(s.substr(0, s.rfind('/')), 0700); !st) {
    return base::Fail(base::Wrap(st.error(), "mkdir sentinel dir"));
  }
  // The directory belongs to the service user: a unique O_EXCL sibling
  // renamed over the name, so a link planted there is replaced, never
  // followed.
  return base::WriteFileAtomic(s, kSentinelContent, 0600);
}

// Failure is only logged; a sentinel left behind makes the next run reconcile once more.
void clearSentinel() {
  const std::string& s = reconcilePaths().sentinel;
  // unlink removes a link itself, never its target.
  if (::unlink(s.c_str()) != 0 && errno != ENOENT) {
    base::LogWarnf("upgrade reconcile: warning: clear sentinel {}: {}", s, base::PathError("remove", s, errno).text());
  }
}

// Runs in three stages. Until the gate has triggered, any doubt about the unit leads to
// installAndReexecLinux, which leaves this reconcile out. From there to the rename, a failure is
// returned without a rollback, as the live unit is unchanged. After the rename, each failure goes
// through rollbackReconcileLinux.
base::Status Manager::reconcileUnitAndRestartLinux(const std::string& directory, std::string_view tmpl) const {
  const base::Context bg = base::Context::Background();
  // The values come from the start line systemd has loaded, never from a
  // search of the unit's text.
  auto coord = ServiceStartCoord ? ServiceStartCoord() : base::Result<ServiceCoord>(base::Failf("not wired"));
  if (!coord) {
    base::LogWarnf("upgrade reconcile: skip (the service's start line: {}) → execve", coord.error().text());
    return installAndReexecLinux(directory);
  }
  // The unit file is rendered from its own values: those a drop-in (an
  // operator's override.conf, the installer's flags) gives the start line
  // must not be folded into it, or they would outlast the drop-in.
  if (coord->unitFile != reconcilePaths().unit) {
    base::LogWarnf(
        "upgrade reconcile: skip (systemd loads {} from {}, not {}; the unit file is left as it is) → execve",
        service::kUnitFileName, coord->unitFile.empty() ? std::string("?") : coord->unitFile, reconcilePaths().unit);
    return installAndReexecLinux(directory);
  }
  auto own = unitFileCoord(coord->unitText);
  if (!own) {
    base::LogWarnf("upgrade reconcile: skip ({}: {}; the unit file is left as it is) → execve", coord->unitFile,
                   own.error().text());
    return installAndReexecLinux(directory);
  }
  // A difference shows that something outside the unit file sets the value. If the file has
  // --coord=A and a drop-in starts the service with --coord=B, rendering either one could change
  // what the host does once the drop-in is removed.
  if (own->url != coord->url || own->ca != coord->ca) {
    base::LogWarnf(
        "upgrade reconcile: skip (the service starts with --coord={} --coord-ca={}, which a drop-in or "
        "$KAVRI_AGENT_FLAGS sets over the unit file's own --coord={} --coord-ca={}; the unit file is left as it is) "
        "→ execve",
        coord->url, coord->ca, own->url, own->ca);
    return installAndReexecLinux(directory);
  }
  auto gate = reconcileTriggered(bg, *own, CACertPath, tmpl);
  if (!gate) {
    base::LogWarnf("upgrade reconcile: skip (gate error: {}) → execve", gate.error().text());
    return installAndReexecLinux(directory);
  }
  if (!gate->triggered) return installAndReexecLinux(directory);
  if (!ReexecAgent || !HealthCheck)
    return base::Failf("linux reconcile unsupported: ReexecAgent/HealthCheck not wired");

  const std::string& unit = reconcilePaths().unit;
  auto old = base::ReadFileLimit(unit, 4 << 20);
  if (!old) return base::Fail(base::Wrap(old.error(), "read unit for backup"));
  // A unit that is the rendered one already was put there by a reconcile
  // cut short (its sentinel asks again): the ".bak" beside it holds the
  // unit before, which a rollback brings back.
  struct stat bakSt {};
  // Copying the current unit over ".bak" in this state would lose the old one, and a rollback
  // would then restore the very unit that failed.
  const bool keepBak = !unitNeedsReconcile(*old, gate->rendered) && ::lstat((unit + ".bak").c_str(), &bakSt) == 0;
  if (!keepBak) {
    if (base::Status st = writeWhole(unit + ".bak", *old); !st)
      return base::Fail(base::Wrap(st.error(), "backup unit"));
  }
  if (base::Status st = writeSentinel(); !st) return base::Fail(base::Wrap(st.error(), "write sentinel"));
  // The new unit is completed under another name in the same directory and then renamed, so
  // systemd finds either the old file or the new one, never a partial one.
  if (base::Status st = writeWhole(unit + ".new", gate->rendered); !st) {
    return base::Fail(base::Wrap(st.error(), "write new unit"));
  }
  if (base::Status st = ops().rename(unit + ".new", unit); !st) {
    ::unlink((unit + ".new").c_str());
    return base::Fail(base::Wrap(st.error(), "rename new unit"));
  }

  auto rollback = [&](const base::Error& e) { return rollbackReconcileLinux(bg, e); };
  for (const ExePair& p : exePairs(directory)) {
    // Besides saving work on a resumed run, the skip protects ".bak": copying an executable that
    // was already swapped would replace the backup of the previous one.
    if (alreadyInPlace(p)) continue;
    if (base::Status st = copyFile(p.destination, p.destination + ".bak"); !st) {
      return rollback(base::Wrapf(st.error(), "backup {}", p.destination));
    }
    if (base::Status st = replaceBinary(p.source, p.destination); !st) {
      return rollback(base::Wrapf(st.error(), "swap {}", p.destination));
    }
  }
  // systemd keeps using the unit it has loaded until a reload, so this must come after the rename
  // and before the restart.
  if (base::CommandResult r = ops().systemctl(bg, {"daemon-reload"}); !r.ok()) {
    return rollback(base::Wrap(r.err, "daemon-reload"));
  }
  // Written before the restart so that the newly started process can find it. Without it the
  // restart is not attempted; the agent is re-executed instead, and the sentinel stays, so a later
  // run still asks for the restart.
  if (base::Status m = writePendingUpMarker(); !m) {
    base::LogWarnf("upgrade reconcile: marker write failed ({}) → execve on swapped binaries", m.error().text());
    if (base::Status st = ReexecAgent(); !st)
      return rollback(base::Wrap(st.error(), "execve fallback after marker fail"));
    if (base::Status st = HealthCheck(); !st) return rollback(base::Wrap(st.error(), "health after execve-fallback"));
    return base::Ok();
  }
  if (base::Status st = RestartAgentServiceForcingUp(bg); !st)
    return rollback(base::Wrap(st.error(), "systemctl restart"));
  progress("健康检查中(最长 ~90s)…");
  if (base::Status st = HealthCheck(); !st) return rollback(base::Wrap(st.error(), "health check"));
  // Cleared only once the restarted service has passed its health check; an earlier removal would
  // hide an unfinished restart from the next run.
  clearSentinel();
  return base::Ok();
}

// Restores the unit and the executables, reloads, restarts and checks. The result is a failure in
// every case: it carries the upgrade's error and, when a step here fails, RollbackErr as well.
// Each failed step ends the rollback, since the later ones depend on it.
base::Status Manager::rollbackReconcileLinux(const base::Context& ctx, const base::Error& upgrade) const {
  FailSafeError f{upgrade, {}, ""};
  const std::string& unit = reconcilePaths().unit;
  const std::string bak = unit + ".bak";
  struct stat st {};
  if (::stat(bak.c_str(), &st) != 0) {
    f.RollbackErr = base::Wrap(base::PathError("stat", bak, errno), "unit .bak missing");
    return base::Fail(f.AsError());
  }
  auto bytes = base::ReadFileLimit(bak, 4 << 20);
  if (!bytes) {
    f.RollbackErr = base::Wrap(bytes.error(), "read unit .bak");
    return base::Fail(f.AsError());
  }
  // A sibling renamed over the unit, as the executables are restored: a
  // failed write never leaves half a unit.
  if (base::Status s = writeWhole(unit, *bytes); !s) {
    f.RollbackErr = base::Wrap(s.error(), "restore unit");
    return base::Fail(f.AsError());
  }
  std::vector<base::Error> restore;
  // An executable without a ".bak" is left as it is. Errors are gathered so that a failure on the
  // agent does not keep the CLI from being restored; any error then stops before the restart,
  // which could otherwise start a mixed set.
  for (const std::string* dest : {&AgentExePath, &CLIExePath}) {
    if (dest->empty() || ::stat((*dest + ".bak").c_str(), &st) != 0) continue;
    if (base::Status s = restoreFileBak(*dest); !s) restore.push_back(base::Wrapf(s.error(), "restore {}", *dest));
  }
  if (!restore.empty()) {
    f.RollbackErr = base::Error::Join(restore);
    return base::Fail(f.AsError());
  }
  if (base::CommandResult r = ops().systemctl(ctx, {"daemon-reload"}); !r.ok()) {
    f.RollbackErr = base::Wrap(r.err, "rollback daemon-reload");
    return base::Fail(f.AsError());
  }
  // After a failed start, reset-failed clears the unit's failed state and its start-limit count,
  // so a later start is not refused because of these attempts.
  if (base::Status s = RestartAgentServiceForcingUp(ctx); !s) {
    (void)ops().systemctl(ctx, {"reset-failed", std::string(service::kUnitName)});
    f.RollbackErr = base::Wrap(s.error(), "rollback restart");
    return base::Fail(f.AsError());
  }
  // The check is optional; when it is not set, a restart that reported success ends the rollback.
  if (HealthCheckShort) {
    if (base::Status s = HealthCheckShort(); !s) {
      (void)ops().systemctl(ctx, {"reset-failed", std::string(service::kUnitName)});
      f.RollbackErr = base::Wrap(s.error(), "rollback verify");
      return base::Fail(f.AsError());
    }
  }
  // The rollback worked, so RollbackErr stays unset, but the caller still has to learn that the
  // upgrade did not take effect.
  return base::Fail(f.AsError());
}

}  // namespace kavri::upgrade
