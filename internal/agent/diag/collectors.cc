// The collectors behind the diagnostic actions: tunnel peers, the agent's
// log tail, a NAT mapping test, disconnect episodes and host interfaces.
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "internal/agent/diag/diag.h"
#include "internal/base/duration.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/walltime.h"
#include "internal/crypto/authkey.h"
#include "internal/log/ownership.h"
#include "internal/netx/lookup.h"
#include "internal/netx/socket.h"
#include "internal/protocol/report.h"
#include "internal/stun/stun.h"

namespace kavri::agent::diag {

namespace {

// A longer line fails the whole read instead of being cut, so this also bounds the memory that a
// file without line breaks can take.
constexpr size_t kMaxLine = 1u << 20;
// Stands in when the request gives a max_bytes of zero or less; larger requests are still cut down
// to kLogTailCap.
constexpr int64_t kDefaultMaxBytes = 8 << 20;
// A request without a start time but with a byte limit below this goes to the byte-bounded reader,
// because the line-count reader does not look at max_bytes.
constexpr int64_t kTimeWindowBelow = 256 << 10;
constexpr std::string_view kRedacted = "[redacted-key]";

// Used when the dependencies name no servers. There are several because the verdict compares
// answers: with fewer than two, collectNATType can only say inconclusive. The list is built once,
// so the returned reference stays valid.
const std::vector<std::string>& builtinStunServers() {
  static const std::vector<std::string> servers = {
      "stun.l.google.com:19302",
      "stun1.l.google.com:19302",
      "stun.cloudflare.com:3478",
  };
  return servers;
}

// Reads a file line by line with at most kMaxLine bytes per line. fn gets
// each line without its "\n" and returns false to stop.
template <typename Fn>
base::Status forEachLine(std::istream& in, const std::string& path, Fn&& fn) {
  // Lines are cut out of 64 KiB blocks. A line that lies within one block is passed as a view into
  // buf; one that crosses a block border is put together in pending first. Either way the view is
  // valid only during the call of fn, which must copy what it wants to keep.
  char buf[64 << 10];
  std::string pending;
  while (true) {
    in.read(buf, sizeof buf);
    // A short read at the end of the file sets the stream's fail bit but still delivers bytes, so
    // the count decides when to stop, not the stream's state.
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    std::string_view data(buf, static_cast<size_t>(n));
    while (!data.empty()) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(data);
        // Checked after each block, so a line without an end is given up soon after it passes the
        // limit and pending never grows by more than one block beyond it.
        if (pending.size() > kMaxLine) return base::Fail(base::Errorf("read {}: token too long", path));
        break;
      }
      std::string_view line;
      if (pending.empty()) {
        // The whole line is in the buffer: no copy.
        line = data.substr(0, nl);
      } else {
        pending.append(data.substr(0, nl));
        line = pending;
      }
      data.remove_prefix(nl + 1);
      // The check above sees only unfinished stretches; this one catches a line that passes the
      // limit with its last piece.
      if (line.size() > kMaxLine) return base::Fail(base::Errorf("read {}: token too long", path));
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // A stop asked for by fn counts as success. A caller that stops because of a cancelled
      // context must therefore keep that error itself and look at it before the returned status.
      if (!fn(line)) return {};
      // Cleared only after fn returns, since line may be a view into pending.
      pending.clear();
    }
  }
  // Reaching the end of the file sets the fail and eof bits too, so only the bad bit is taken as a
  // read error.
  if (in.bad()) return base::Fail(base::Errorf("read {}: i/o error", path));
  // The last line may lack its line break, as when the writer is in the middle of it; it is passed
  // on all the same.
  if (!pending.empty()) {
    if (pending.back() == '\r') pending.pop_back();
    (void)fn(std::string_view(pending));
  }
  return {};
}

// Byte classes of the redaction, looked up once per byte: the standard
// base64 alphabet, the URL-safe one, and white space as the C locale has it.
struct byteClasses {
  bool b64[256] = {};
  bool b64url[256] = {};
  bool space[256] = {};
  // Being constexpr, the tables are filled at compile time, so there is no start-up cost and no
  // initialization order to mind.
  constexpr byteClasses() {
    for (int c = 0; c < 256; ++c) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      b64[c] = alnum || c == '+' || c == '/';
      b64url[c] = alnum || c == '-' || c == '_';
      space[c] = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }
  }
};
constexpr byteClasses kClass;

// The cast matters in all three lookups: where char is signed, a byte of 0x80 or above, such as
// part of a UTF-8 character, would otherwise give a negative index.
bool isBase64(char c) { return kClass.b64[static_cast<unsigned char>(c)]; }
bool isBase64URL(char c) { return kClass.b64url[static_cast<unsigned char>(c)]; }
bool isSpace(char c) { return kClass.space[static_cast<unsigned char>(c)]; }

// A bearer token at w[i]: "eyJ", then three base64url parts joined by dots.
size_t bearerLength(std::string_view w, size_t i) {
  // Returns the token's length, or 0 when there is none at i. For "eyJa.b.c," the parts are
  // "eyJa", "b" and "c", and the result is 8; the comma stays outside. An empty part or a missing
  // dot gives 0.
  if (w.substr(i, 3) != "eyJ") return 0;
  size_t j = i;
  for (int part = 0; part < 3; ++part) {
    size_t start = j;
    while (j < w.size() && isBase64URL(w[j])) ++j;
    if (j == start) return 0;
    // Only the first two parts need a dot after them; the third ends at the first byte outside the
    // alphabet or at the end of the word.
    if (part < 2) {
      if (j >= w.size() || w[j] != '.') return 0;
      ++j;
    }
  }
  return j - i;
}

// Redacts the word's secrets: a 43-character base64 run followed by "="
// touching no other base64 character, a bearer token, and an auth key with
// the rest of its word. A word without any is left alone and nothing is
// written (false); otherwise begin() is called once, then the redacted word
// is appended (true).
template <typename Begin>
bool redactWord(std::string& out, std::string_view w, Begin&& begin) {
  // Shortcut for a word that is just a key: 32 bytes are 256 bits, which base64 writes as 43
  // characters and one "=". Length and last byte alone decide here, without a scan.
  if (w.size() == 44 && w.back() == '=') {
    begin();
    out += kRedacted;
    return true;
  }
  bool changed = false;
  // Everything before copied is already in out or was replaced by a marker. Each redaction moves
  // it past the secret, and the rest of the word is appended once at the end.
  size_t copied = 0;
  // Appends the plain stretch before i, then the marker.
  auto redact = [&](size_t i) {
    // begin must run before the first byte of this word is written: the caller uses it to write
    // out the unchanged text that precedes the word.
    if (!changed) begin();
    changed = true;
    out.append(w.substr(copied, i - copied));
    out += kRedacted;
  };
  size_t i = 0;
  while (i < w.size()) {
    // Tested at every position, also inside a base64 run, so a key glued to other text, as in a
    // name=value pair, is found. The rest of the word is dropped with it, hence the return without
    // updating copied.
    if (w[i] == crypto::kAuthKeyPrefix[0] && w.substr(i, crypto::kAuthKeyPrefix.size()) == crypto::kAuthKeyPrefix) {
      redact(i);
      return true;
    }
    // Tokens and base64 runs are tried only where a run begins. This keeps a 43-character tail of
    // a longer run from matching, and keeps a long run from being scanned again from each of its
    // positions.
    if (i == 0 || !isBase64(w[i - 1])) {
      if (w[i] == 'e') {
        if (size_t b = bearerLength(w, i); b > 0) {
          redact(i);
          i += b;
          copied = i;
          continue;
        }
      }
      // Counting stops at 44, enough to tell a run of exactly 43 from a longer one, so a long run
      // costs a bounded look ahead.
      size_t j = i;
      while (j < w.size() && j - i < 44 && isBase64(w[j])) ++j;
      // The "=" must end the word or be followed by a byte outside the alphabet: 43 characters,
      // "=" and a comma match, while 43 characters, "=" and a letter do not.
      if (j - i == 43 && j < w.size() && w[j] == '=' && (j + 1 == w.size() || !isBase64(w[j + 1]))) {
        redact(i);
        i = j + 1;
        copied = i;
        continue;
      }
    }
    ++i;
  }
  if (changed) out.append(w.substr(copied));
  return changed;
}

// Appends the line's words, redacted, joined by single spaces. Stretches
// of the line that come out unchanged are copied in one piece.
void appendRedacted(std::string& out, std::string_view line) {
  // Works on whole words and delays all copying: pending marks where the unwritten, unchanged
  // stretch begins. For "a  b " it writes "a", then one space, then "b", and drops the trailing
  // blank. A line of white space alone appends nothing.
  const size_t n = line.size();
  size_t i = 0;
  while (i < n && isSpace(line[i])) ++i;
  size_t pending = i;  // line[pending, ...) is output as it stands, not yet written
  auto flush = [&](size_t upTo) {
    if (upTo > pending) out.append(line.substr(pending, upTo - pending));
  };
  while (i < n) {
    size_t j = i;
    while (j < n && !isSpace(line[j])) ++j;
    // When the word holds a secret, redactWord first flushes the text up to i and then writes the
    // word itself, so pending jumps to its end. Otherwise nothing is written and the word stays in
    // the open stretch.
    if (redactWord(out, line.substr(i, j - i), [&] { flush(i); })) pending = j;
    size_t k = j;
    while (k < n && isSpace(line[k])) ++k;
    if (k == n) {
      // Trailing white space is dropped.
      flush(j);
      pending = n;
      break;
    }
    // A single plain space is already what the output needs, so it stays in the open stretch and
    // is copied along with the words around it.
    if (k - j != 1 || line[j] != ' ') {
      // Any other run of white space becomes one space.
      flush(j);
      out.push_back(' ');
      pending = k;
    }
    i = k;
  }
  flush(n);
}

// Asks for huge pages behind a large buffer that is about to be filled: a
// fresh 40 MiB buffer otherwise costs ten thousand page faults, which on a
// virtual machine take longer than reading and redacting the log. Only a
// hint; any failure is ignored.
void adviseHugePages(std::string& buf) {
  // Both ends are rounded inwards to 2 MiB borders so that the advice covers only memory of this
  // buffer. From 4 MiB on, at least one whole 2 MiB page fits whatever the start address is;
  // smaller buffers are left alone.
  constexpr uintptr_t kHuge = 2u << 20;
  if (buf.capacity() < 2 * kHuge) return;
  const auto begin = reinterpret_cast<uintptr_t>(buf.data());
  const uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (begin + buf.capacity()) & ~(kHuge - 1);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): an address rounded to a page boundary
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// The log's stamp layout: "2026/03/07 09:05:03 " at the start of a line,
// in local time.
constexpr std::string_view kStampLayout = "2006/01/02 15:04:05";
// The stamp without the space that follows it. lineStamp asks for one byte more, because its shape
// includes that space.
constexpr size_t kStampLen = 19;

// The stamp of a line, when it starts with one whose fields are in range.
// Stamps have fixed width, so their texts order as the times they name.
std::optional<std::string_view> lineStamp(std::string_view line) {
  // This length check is what allows the loop below to index line by the positions of the 20-byte
  // shape.
  if (line.size() < kStampLen + 1) return std::nullopt;
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char c = line[i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return std::nullopt;
  }
  auto num = [&](size_t off) { return (line[off] - '0') * 10 + (line[off + 1] - '0'); };
  const int mon = num(5), day = num(8), hour = num(11), min = num(14), sec = num(17);
  // A second of 60 is let through for leap seconds. The day is not checked against the month,
  // which does no harm since stamps are only compared as text and never converted to a time.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return std::nullopt;
  return line.substr(0, kStampLen);
}

// Request parameters as the peer sends them. A field left at its zero value, or a time that does
// not parse, means the default chosen in collectLogTail.
struct LogTailParams {
  int Lines = 0;
  std::string From;
  std::string Until;
  int64_t MaxBytes = 0;
  static base::json::Fields<LogTailParams> JsonFields() {
    return {
        {"lines", &LogTailParams::Lines},
        {"from", &LogTailParams::From},
        {"until", &LogTailParams::Until},
        {"max_bytes", &LogTailParams::MaxBytes},
    };
  }
};

// Cuts to whole seconds, without rounding: 75.9 s is shown as 75 s.
std::string compactDuration(base::Duration d) {
  return base::FormatDuration(base::Truncate(d, std::chrono::seconds(1)));
}

}  // namespace

// The result may differ from the line even without a secret in it, because appendRedacted also
// trims the ends and joins words with single spaces.
std::string redactKeys(std::string_view line) {
  std::string out;
  appendRedacted(out, line);
  return out;
}

// The relay path is told from a direct one by the "derp:" prefix of the endpoint, and a zero
// handshake time prints as never. The clock is read once, so the ages of all rows refer to the
// same moment.
base::Result<std::string> collectWGPeers(const Deps& deps) {
  if (!deps.Tun) return base::Fail(base::Error::New("wg_peers: no tunnel"));
  auto peers = deps.Tun->Peers();
  if (!peers) return base::Fail(peers.error());
  std::string out =
      fmt::format("{:<46} {:<8} {:<30} {:<12} {:>12} {:>12}\n", "PEER", "MODE", "ENDPOINT", "HANDSHAKE", "RX", "TX");
  auto now = base::Time::Now();
  for (const auto& p : *peers) {
    std::string mode = p.Endpoint.empty() ? "none" : (p.Endpoint.starts_with("derp:") ? "relay" : "direct");
    std::string hs = p.LastHandshake.IsZero() ? "never" : compactDuration(now.Sub(p.LastHandshake));
    out += fmt::format("{:<46} {:<8} {:<30} {:<12} {:>12} {:>12}\n", p.PublicKey, mode, p.Endpoint, hs, p.RxBytes,
                       p.TxBytes);
  }
  return out;
}

// Reads the file from its start and keeps a sliding window of the last n redacted lines, so memory
// follows n and not the file size. n must not be negative, as it is compared as an unsigned
// number; collectLogTail passes 1 to 2000. The lines are joined without a final line break.
base::Result<std::string> tailNLines(const base::Context& ctx, const std::string& path, int n) {
  std::ifstream in(path, std::ios::binary);
  // The stream does not promise to set errno, so ENOENT stands in when it is zero.
  if (!in) return base::Fail(base::PathError("open", path, errno ? errno : ENOENT));
  std::deque<std::string> kept;
  uint64_t count = 0;
  base::Error ctxErr;
  auto st = forEachLine(in, path, [&](std::string_view line) {
    // Asking the context once per 512 lines keeps its cost small against the work on the lines
    // while a cancellation still takes effect soon.
    if (++count % 512 == 0 && ctx.Done()) {
      ctxErr = ctx.Err();
      return false;
    }
    kept.push_back(redactKeys(line));
    if (kept.size() > static_cast<size_t>(n)) kept.pop_front();
    return true;
  });
  // Looked at before st, which reports success when the callback stopped the read.
  if (ctxErr) return base::Fail(ctxErr);
  if (!st) return base::Fail(st.error());
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += kept[i];
  }
  return out;
}

// Goes through the archives in name order and the live file last, appending stamped lines inside
// the window until maxBytes is reached. When the window holds more than fits, the result is
// therefore its first part, not its latest. maxBytes must not be negative, because it is converted
// to an unsigned size.
base::Result<std::string> tailWithTimeWindow(const base::Context& ctx, const std::string& path,
                                             std::optional<base::Time> from, int64_t maxBytes, base::Time until) {
  namespace fs = std::filesystem;
  fs::path live(path);
  std::string base = live.filename().string();
  std::vector<std::string> files;
  // A directory that cannot be listed is no failure: the loop ends and the live file, added below,
  // is still read.
  std::error_code ec;
  fs::path dir = live.has_parent_path() ? live.parent_path() : fs::path(".");
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name == base) continue;
    if (log::MatchArchiveName(base, name)) files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  files.push_back(path);

  // The window as stamp texts: a line at second s is before `from` when s
  // is below from rounded up to the second, after `until` when above until
  // rounded down.
  std::string fromText;
  if (from) {
    base::Time f = *from;
    // Stamps have no fraction, so with a start of 10:00:00.5 the first stamp wholly inside the
    // window is 10:00:01. The end needs no such step: formatting 10:00:05.9 drops the fraction,
    // and lines stamped 10:00:05 are kept.
    if (f.Nanosecond() != 0) f = f.Add(std::chrono::nanoseconds(1'000'000'000 - f.Nanosecond()));
    fromText = f.Local().Format(kStampLayout);
  }
  const std::string untilText = until.Local().Format(kStampLayout);

  std::string out;
  const size_t max = static_cast<size_t>(maxBytes);
  // Room for everything that can be kept, taken once: growing a string of
  // tens of MiB step by step costs more than reading the log.
  uintmax_t total = 0;
  for (const auto& f : files) {
    std::error_code sizeErr;
    if (auto n = fs::file_size(f, sizeErr); !sizeErr) total += n;
  }
  out.reserve(static_cast<size_t>(std::min<uintmax_t>(total, max)));
  adviseHugePages(out);
  for (const auto& f : files) {
    if (out.size() >= max) break;
    std::ifstream in(f, std::ios::binary);
    // A file that cannot be opened, for example an archive removed since the listing, is passed
    // over so the others still give a result.
    if (!in) continue;
    base::Error ctxErr;
    bool full = false;
    uint64_t count = 0;
    auto st = forEachLine(in, f, [&](std::string_view line) {
      if (++count % 512 == 0 && ctx.Done()) {
        ctxErr = ctx.Err();
        return false;
      }
      auto t = lineStamp(line);
      // Lines without a stamp, such as the later lines of a multi-line message, cannot be placed
      // in the window and are left out.
      if (!t) return true;
      if (from && *t < std::string_view(fromText)) return true;
      if (*t > std::string_view(untilText)) return true;
      const size_t before = out.size();
      appendRedacted(out, line);
      // The limit applies to the redacted text and counts the line break too. A line that does not
      // fit is taken back whole, so the output never ends inside a line, and full also keeps the
      // following files from being read.
      if (out.size() + 1 > max) {
        out.resize(before);
        full = true;
        return false;
      }
      out.push_back('\n');
      return true;
    });
    if (ctxErr) return base::Fail(ctxErr);
    if (!st) return base::Fail(st.error());
    if (full) break;
  }
  return out;
}

// Chooses between two readers. A start time or a small byte limit leads to the time window over
// archives and live file; everything else returns the last lines of the live file, where until and
// max_bytes have no effect.
base::Result<std::string> collectLogTail(const base::Context& ctx, std::string_view params, const Deps& deps) {
  if (deps.LogFile.empty()) return base::Fail(base::Error::New("agent_log_tail: no log file configured"));
  LogTailParams p;
  // A parse error is ignored on purpose of the defaults below: a request with unreadable
  // parameters still gets a log tail.
  if (!params.empty()) (void)base::json::Unmarshal(params, p);
  int64_t maxBytes = p.MaxBytes;
  if (maxBytes <= 0) maxBytes = kDefaultMaxBytes;
  if (maxBytes > static_cast<int64_t>(kLogTailCap)) maxBytes = static_cast<int64_t>(kLogTailCap);
  std::optional<base::Time> from;
  if (auto t = base::Time::ParseRFC3339(p.From)) from = *t;
  // The hour ahead leaves room for lines that are written while the log is being read.
  base::Time until = base::Time::Now().Add(std::chrono::hours(1));
  if (auto t = base::Time::ParseRFC3339(p.Until)) until = *t;
  if (from || maxBytes < kTimeWindowBelow) return tailWithTimeWindow(ctx, deps.LogFile, from, maxBytes, until);
  // A count of zero or less becomes 200, and 5000 becomes 2000.
  int lines = p.Lines <= 0 ? 200 : std::min(p.Lines, 2000);
  return tailNLines(ctx, deps.LogFile, lines);
}

// Asks each server in turn which address it sees and compares the answers. A server that fails
// only adds its own line to the report; the call itself fails just when no socket can be opened.
base::Result<std::string> collectNATType(const base::Context& ctx, const Deps& deps) {
  const auto& servers = deps.StunServers.empty() ? builtinStunServers() : deps.StunServers;
  // One socket serves all servers on purpose: the local port stays the same, so a difference
  // between the mapped addresses can only come from the NAT treating destinations differently.
  auto sock = netx::ListenUDP("0.0.0.0:0");
  if (!sock) return base::Fail(sock.error());
  int fd = sock->get();
  std::string out;
  std::vector<netx::AddrPort> mapped;
  for (const auto& server : servers) {
    auto addr = netx::DefaultResolver().ResolveAddrPort(ctx, server);
    if (!addr) {
      out += fmt::format("{:<36} DNS-FAIL {}\n", server, addr.error().text());
      continue;
    }
    auto tx = stun::NewTxID();
    if (!tx) {
      out += fmt::format("{:<36} BUILD-ERR {}\n", server, tx.error().text());
      continue;
    }
    auto req = stun::Request(*tx);
    // Three seconds per server, or less when the context ends sooner. The deadline is set once
    // before the wait loop, so stray packets do not extend it.
    base::SteadyTime deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    // The socket is IPv4 only, so an IPv4 address in IPv6-mapped form must be unwrapped before it
    // can be sent to.
    auto sa = netx::ToSockAddr(addr->addr().Is4In6() ? netx::AddrPort(addr->addr().Unmap(), addr->port()) : *addr);
    if (::sendto(fd, req.data(), req.size(), MSG_NOSIGNAL, sa.get(), sa.len) < 0) {
      out += fmt::format("{:<36} SEND-ERR {}\n", server, base::SyscallError("sendto", errno).text());
      continue;
    }
    std::string line;
    while (line.empty()) {
      auto w = netx::WaitFd(ctx, fd, POLLIN, deadline);
      if (!w) {
        line = fmt::format("{:<36} TIMEOUT\n", server);
        break;
      }
      uint8_t buf[1500];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        // Readiness does not guarantee a packet, so an empty or interrupted receive goes back to
        // waiting under the same deadline.
        if (errno == EAGAIN || errno == EINTR) continue;
        line = fmt::format("{:<36} TIMEOUT\n", server);
        break;
      }
      auto msg = stun::Parse(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      if (!msg) {
        line = fmt::format("{:<36} DECODE-ERR {}\n", server, msg.error().text());
        break;
      }
      // A late answer to an earlier server's request can still arrive on the shared socket. Its
      // transaction ID differs, and it must not be counted for this server.
      if (msg->tx != *tx) continue;
      auto xa = msg->XorMappedAddress();
      if (!xa) {
        line = fmt::format("{:<36} NO-XOR-ADDR {}\n", server, xa.error().text());
        break;
      }
      line = fmt::format("{:<36} -> mapped {}:{}\n", server, xa->addr().String(), xa->port());
      mapped.push_back(*xa);
    }
    out += line;
  }
  std::set<netx::AddrPort> distinct(mapped.begin(), mapped.end());
  if (mapped.empty()) {
    out += "VERDICT: inconclusive (no responses)\n";
  } else if (mapped.size() == 1) {
    // One answer always shows one mapping; it tells nothing about the NAT.
    out += "VERDICT: inconclusive (1 response)\n";
  } else if (distinct.size() == 1) {
    out += "VERDICT: endpoint-INDEPENDENT mapping (CONE)\n";
  } else {
    out += "VERDICT: endpoint-DEPENDENT mapping (SYMMETRIC)\n";
  }
  return out;
}

// A missing directory is the normal state before the first episode and gives a plain text answer;
// other errors on opening it are returned.
base::Result<std::string> collectDisconnectEpisodes(const Deps& deps) {
  namespace fs = std::filesystem;
  if (deps.DisconnectDir.empty()) return std::string("(no disconnect dir configured)");
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(deps.DisconnectDir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::string("(no episodes)");
    return base::Fail(base::PathError("open", deps.DisconnectDir, ec.value()));
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return base::Fail(base::PathError("readdirent", deps.DisconnectDir, ec.value()));
    entries.push_back(*it);
  }
  // Directory iteration has no defined order, so the entries are collected and sorted by file name
  // to make the list repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  std::string out;
  int listed = 0;
  for (const auto& e : entries) {
    // Only printed episodes count towards the 50, so files that are skipped as unreadable or
    // malformed do not use up places. As the order is ascending, the lowest names are the ones
    // shown.
    if (listed >= 50) break;
    if (e.is_directory(ec) || e.path().extension() != ".json") continue;
    std::ifstream in(e.path(), std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    protocol::DisconnectEpisode ep;
    if (!base::json::Unmarshal(text, ep)) continue;
    std::string dur = ep.EndedAt ? fmt::format("{}s", ep.DurationSec) : "ongoing";
    out += fmt::format("{} subj={} start={} dur={} recovered={} trigger={} samples={}\n", ep.ID, ep.Subject,
                       ep.StartedAt.RFC3339(), dur, ep.Recovered ? "true" : "false", base::Quote(ep.Trigger),
                       ep.Samples.size());
    ++listed;
  }
  if (listed == 0) return std::string("(no episodes)");
  return out;
}

base::Result<std::string> collectHostNet() {
  char host[256] = {};
  // The buffer starts zeroed and its last byte is kept out of the call, so the name is terminated
  // even if it is cut.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::string out = fmt::format("hostname={}\n", host);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(base::SyscallError("getifaddrs", errno));
  // Holds its own copies of the strings, because the list from getifaddrs is freed before the
  // report is written.
  struct Iface {
    std::string name;
    unsigned flags = 0;
    std::vector<std::string> addrs;
  };
  std::vector<Iface> ifaces;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // The system list has one entry per address, so an interface can appear several times; entries
    // are merged by name, in order of first appearance.
    auto found = std::find_if(ifaces.begin(), ifaces.end(), [&](const Iface& i) { return i.name == a->ifa_name; });
    if (found == ifaces.end()) {
      ifaces.push_back(Iface{a->ifa_name, a->ifa_flags, {}});
      // push_back may move the elements, so the iterator is taken anew.
      found = ifaces.end() - 1;
    }
    // Comes after the interface was recorded, so one without any IP address is still listed, with
    // empty addrs.
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
    int fam = a->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    auto ap = netx::FromSockAddr(a->ifa_addr, fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    auto mask = netx::FromSockAddr(a->ifa_netmask, fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    if (!ap || !mask) continue;
    int bits = 0;
    if (fam == AF_INET) {
      for (uint8_t b : mask->addr().As4()) bits += __builtin_popcount(b);
    } else {
      for (uint8_t b : mask->addr().As16()) bits += __builtin_popcount(b);
    }
    found->addrs.push_back(fmt::format("{}/{}", ap->addr().String(), bits));
  }
  ::freeifaddrs(list);
  static const std::pair<unsigned, const char*> kFlags[] = {
      {IFF_UP, "up"},
      {IFF_BROADCAST, "broadcast"},
      {IFF_LOOPBACK, "loopback"},
      {IFF_POINTOPOINT, "pointtopoint"},
      {IFF_MULTICAST, "multicast"},
      {IFF_RUNNING, "running"},
  };
  for (const auto& i : ifaces) {
    std::string flags;
    for (const auto& [bit, name] : kFlags) {
      if ((i.flags & bit) == 0) continue;
      if (!flags.empty()) flags += '|';
      flags += name;
    }
    // None of the flags in the table is set; other bits may be, but they are not shown.
    if (flags.empty()) flags = "0";
    std::string addrs;
    for (size_t k = 0; k < i.addrs.size(); ++k) {
      if (k > 0) addrs += ", ";
      addrs += i.addrs[k];
    }
    out += fmt::format("{:<12} flags={} addrs=[{}]\n", i.name, flags, addrs);
  }
  return out;
}

}  // namespace kavri::agent::diag
