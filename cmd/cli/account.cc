// Account administration: the password change through the agent, auth keys
// and devices at the coordination server, and the coordination clients the
// tool builds for them.
#include <charconv>
#include <cstdlib>
#include <limits>

#include "cmd/cli/account.h"
#include "cmd/cli/service.h"
#include "internal/base/duration.h"
#include "internal/base/file.h"
#include "internal/base/quote.h"
#include "internal/base/tabwriter.h"
#include "internal/base/text.h"
#include "internal/certstore/pem.h"

namespace kavri::cli {

namespace {

constexpr std::string_view kDefaultCoord = "http://127.0.0.1:8080";
constexpr base::Duration kDay = std::chrono::hours(24);
// A CA file is a few certificates.
constexpr size_t kMaxCAFileBytes = 4u << 20;

// An unset variable comes back as an empty string, so callers test only empty() and treat a
// variable set to nothing like one that is not set.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The clock function may be empty; the system clock then stands in, so callers can pass on an
// unset io.now without testing it.
base::Time Now(const std::function<base::Time()>& now) { return now ? now() : base::Time::Now(); }

// A flag set of one account command whose messages go to err.
struct commandFlags {
  base::FlagSet fs;
  commandFlags(const char* name, const Writer& err) : fs(name) {
    // The writer is captured by copy, so the callback does not depend on the constructor's
    // argument still existing when a flag error is printed.
    fs.SetOutput([err](std::string_view text) { (void)err(text); });
  }
};

// The [y/N] question: the prompt on standard output, the first word of the
// next line of standard input; true for "y" or "yes" in any letter case.
bool Confirm(const accountIO& io, const std::string& question) {
  Printf(io.out, "{}", question);
  // Without a prompter there is nobody to ask, and the answer is no.
  if (io.confirm == nullptr) return false;
  // The prompt is empty because the question has already gone to io.out. A failed read also counts
  // as no, so nothing is revoked or deleted without an answer.
  base::Result<std::string> line = io.confirm->ReadLine("");
  if (!line) return false;
  std::vector<std::string_view> words = base::Fields(*line);
  if (words.empty()) return false;
  // Only the first word counts and it must match whole: "YES please" confirms, "yep" does not.
  return base::EqualFold(words[0], "y") || base::EqualFold(words[0], "yes");
}

std::string RFC3339(const base::Time& t) { return t.Format(base::kRFC3339); }

std::string JoinTags(const std::vector<std::string>& tags, std::string_view sep) {
  std::string out;
  // The separator goes before each tag but the first, so an empty list gives an empty string and
  // one tag gives no separator.
  for (size_t i = 0; i < tags.size(); i++) out += (i ? std::string(sep) : "") + Shown(tags[i]);
  return out;
}

}  // namespace

base::Error wrapText(const base::Error& cause, std::string_view prefix) {
  return base::Error::WithCause(std::string(prefix) + cause.text(), cause);
}

// ---- passwd ----

base::Status client::changePasswordRaw(const base::Context& ctx, const std::string& current,
                                       const std::string& next) const {
  base::Result<std::string> body = json::Marshal(localapi::changePasswordIn{current, next});
  if (!body) return base::Fail(body.error());
  base::Result<httpx::Response> resp = Do(ctx, "POST", "/v0/change-password", std::move(*body));
  if (!resp) return base::Fail(resp.error());
  // An HTTP error status still arrives as a successful Do, so it has to be checked apart from the
  // transport error above. decodeError turns the response into the error shown to the user.
  if (resp->status() >= 400) return base::Fail(decodeError(*resp));
  resp->Close();
  return base::Ok();
}

base::Status runPasswd(const base::Context& ctx, const client& c, Prompter& prompter) {
  // The current password is asked once, outside the loop, and is not checked here: a wrong one
  // shows up only in the agent's answer, after the new password has been typed twice.
  base::Result<std::string> current = prompter.ReadPassword("当前密码: ");
  if (!current) return base::Fail(current.error());
  std::string next;
  for (;;) {
    base::Result<std::string> n = prompter.ReadPassword("新密码: ");
    if (!n) return base::Fail(n.error());
    // Ended input can yield an empty string instead of an error. Without this test it would fail
    // the length check below on every round and the loop would never finish. An empty line with
    // more input to come just gets the retry message.
    if (n->empty() && prompter.AtEnd()) return base::Failf("改密未完成:标准输入已结束(EOF)");
    if (n->size() < 12) {
      Printf(c.out, "新密码至少 12 位,请重试。\n");
      continue;
    }
    base::Result<std::string> confirm = prompter.ReadPassword("确认新密码: ");
    if (!confirm) return base::Fail(confirm.error());
    // The same end-of-input test for the second entry, made before the comparison so that ended
    // input is not reported as a mismatch.
    if (confirm->empty() && prompter.AtEnd()) return base::Failf("改密未完成:标准输入已结束(EOF)");
    // A mismatch starts again from the new password, not from the confirmation, since either entry
    // may hold the typing error.
    if (*confirm != *n) {
      Printf(c.out, "两次输入不一致,请重试。\n");
      continue;
    }
    next = *n;
    break;
  }
  if (base::Status st = c.changePasswordRaw(ctx, *current, next); !st) return st;
  Printf(c.out, "密码已更新。\n");
  return base::Ok();
}

// ---- coordination clients and errors ----

base::Result<accountConn> accountClient(base::FlagSet& fs, const std::vector<std::string>& args) {
  // The address is chosen in the order --coord, KAVRI_COORD, kDefaultCoord. An empty KAVRI_COORD
  // counts as unset and also gives the built-in address.
  std::string coord_default = Getenv("KAVRI_COORD");
  if (coord_default.empty()) coord_default = kDefaultCoord;
  std::string* coord = fs.String("coord", coord_default, "coord base URL (or set KAVRI_COORD)");
  // The environment's token is no flag default: the flag help that follows
  // a flag error would print it on standard error.
  const std::string env_token = Getenv("KAVRI_TOKEN");
  std::string* token = fs.String("token", "",
                                 env_token.empty() ? "account JWT (or set KAVRI_TOKEN)"
                                                   : "account JWT (or set KAVRI_TOKEN) (set from KAVRI_TOKEN)");
  // This is where the arguments are parsed, so a command must define its own flags on fs before
  // calling accountClient and read their values only after it returns.
  if (base::Status st = flagParseResult(fs.Parse(args)); !st) return base::Fail(st.error());
  // IsSet tells an omitted flag from an empty one: with --token "" the environment is not
  // consulted and the check below refuses the empty token.
  if (!fs.IsSet("token")) *token = env_token;
  // The default is not empty, so this triggers only when an empty --coord was given explicitly.
  if (coord->empty()) return base::Failf("coord URL required (set --coord or KAVRI_COORD)");
  if (token->empty()) return base::Failf("auth token required (set --token or KAVRI_TOKEN; obtain via login)");
  auto c = apiclient::Client::New(*coord);
  if (!c) return base::Fail(c.error());
  return accountConn{std::move(*c), *token};
}

base::Result<std::shared_ptr<apiclient::Client>> newCoordClient(const std::string& coordURL, const std::string& caPath,
                                                                const std::string&, const std::string&) {
  if (!caPath.empty()) {
    auto pem = base::ReadRegularFile(caPath, kMaxCAFileBytes);
    if (pem) {
      // At least one block must both be labelled CERTIFICATE and parse. A file holding only a
      // private key, or no PEM at all, is refused here rather than failing later in a TLS
      // handshake.
      bool any = false;
      for (const certstore::PEMBlock& b : certstore::DecodePEM(*pem)) {
        if (b.type == "CERTIFICATE" && certstore::ParseCertificate(b.bytes)) any = true;
      }
      if (!any) return base::Failf("coord CA {} 里没有可用证书", caPath);
      apiclient::TLSConfig tls;
      tls.roots = apiclient::TLSConfig::Roots::kOnly;
      // The file's whole text is handed over, not just the blocks that passed the check. Moving it
      // is fine because this branch returns before pem is used again.
      tls.roots_pem = std::move(*pem);
      return apiclient::Client::NewWithTLS(coordURL, std::move(tls));
    }
    // A file that does not exist leads to the same client as an empty path; a read that fails in
    // another way, such as for lack of permission, is returned with the path in its text.
    if (!base::IsNotExist(pem.error())) {
      return base::Fail(wrapText(pem.error(), fmt::format("读取 coord CA {} 失败:", caPath)));
    }
  }
  return apiclient::Client::New(coordURL);
}

base::Error formatAPIError(const base::Error& err) {
  // Errors that carry no APIError, such as a failed connection, pass through unchanged. The others
  // get a short text, the code and message or else just the status, as in "coord returned HTTP
  // 502", and keep err as their cause so callers can still match it.
  const apiclient::APIError* e = base::As<apiclient::APIError>(err);
  if (e == nullptr) return err;
  if (!e->Code.empty()) return base::Error::WithCause(fmt::format("{}: {}", e->Code, e->Message), err);
  return base::Error::WithCause(fmt::format("coord returned HTTP {}", e->Status), err);
}

base::Result<base::Duration> parseDuration(std::string_view text) {
  // Only a trailing "d" is handled here, and only with a whole number before it: "90d" becomes 90
  // times 24 hours. Everything else, such as "24h" or "30m", goes to base::ParseDuration.
  if (!text.ends_with("d")) return base::ParseDuration(text);
  std::string_view num = text.substr(0, text.size() - 1);
  // std::from_chars does not accept a leading plus sign, so it is removed first; "+7d" then reads
  // as 7.
  if (num.starts_with("+")) num.remove_prefix(1);
  int64_t days = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), days);
  // from_chars stops quietly at the first character it cannot use, so the end pointer must be
  // compared too: "1.5d" stops at the dot and "1h2d" at the h, and both are refused. A number too
  // large for int64_t is refused through ec.
  if (num.empty() || ec != std::errc() || end != num.data() + num.size()) {
    return base::Failf("invalid days value {} (want integer + 'd', e.g. 90d)", base::Quote(text));
  }
  if (days < 0) return base::Failf("invalid days value {} (must be non-negative)", base::Quote(text));
  // A count of days past what a duration holds saturates, so that it fails
  // an upper bound rather than wrapping round into range.
  if (days > base::Duration::max() / kDay) return base::Duration::max();
  // The saturation test above keeps this product within the range of a duration.
  return days * kDay;
}

std::string humanDuration(base::Duration d) {
  // The sign is tested before the cast to seconds, which rounds toward zero and would show a time
  // half a second past as "0s".
  if (d < base::Duration::zero()) return "expired";
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // The smaller units are cut off, not rounded: 3725 seconds print as "1h 2m" and 90061 seconds as
  // "1d 1h 1m".
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {}s", s / 60, s % 60);
  if (s < 86400) return fmt::format("{}h {}m", s / 3600, s % 3600 / 60);
  return fmt::format("{}d {}h {}m", s / 86400, s % 86400 / 3600, s % 3600 / 60);
}

// ---- auth keys ----

base::Status cmdAuthKeyCreate(const base::Context& ctx, const std::vector<std::string>& args, const accountIO& io) {
  commandFlags f("auth-key create", io.err);
  bool* reusable = f.fs.Bool("reusable", false, "create a reusable key (otherwise single-use)");
  std::string* expires = f.fs.String("expires", "90d", "expiry duration (e.g., 90d, 24h, 30m)");
  std::string* tags_text = f.fs.String("tags", "", "comma-separated tags (e.g., tag:ci,tag:prod)");
  auto conn = accountClient(f.fs, args);
  if (!conn) return base::Fail(conn.error());
  auto expiry = parseDuration(*expires);
  if (!expiry) return base::Fail(base::Wrap(expiry.error(), "bad --expires"));
  if (*expiry < std::chrono::minutes(1)) {
    return base::Failf("--expires must be >= 1m (got {})", base::FormatDuration(*expiry));
  }
  // Exactly 365d is accepted. The saturated value parseDuration returns for a huge day count ends
  // here as well.
  if (*expiry > 365 * kDay) return base::Failf("--expires must be <= 365d (got {})", base::FormatDuration(*expiry));
  std::vector<std::string> tags;
  // Splits at commas, trims each piece and drops empty ones: "tag:ci, ,tag:prod" gives two tags
  // and an empty flag gives none. With no comma left, substr takes the rest of the text and the
  // loop ends after that piece.
  for (std::string_view rest = *tags_text;;) {
    size_t comma = rest.find(',');
    std::string_view trimmed = base::TrimSpace(rest.substr(0, comma));
    if (!trimmed.empty()) tags.emplace_back(trimmed);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // The request carries whole seconds; the one-minute minimum above means this is at least 60.
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(*expiry).count();
  auto key = conn->coord->CreateAuthKey(ctx, conn->token, *reusable, seconds, tags);
  if (!key) return base::Fail(formatAPIError(key.error()));
  // The clock is read after the reply, so a key asked for with 90d may already show as "89d 23h
  // 59m".
  const base::Time now = Now(io.now);
  std::string block = "\n";
  block += fmt::format("Key ID:       {}\n", Shown(key->KeyID));
  block += fmt::format("Type:         {}\n", key->Reusable ? "reusable" : "single-use");
  block += fmt::format("Expires:      {} (in {})\n", RFC3339(key->ExpiresAt), humanDuration(key->ExpiresAt.Sub(now)));
  if (!key->Tags.empty()) block += fmt::format("Tags:         {}\n", JoinTags(key->Tags, ", "));
  block += "\nKey (save it — won't be shown again):\n\n";
  block += fmt::format("  {}\n", Shown(key->Key));
  // The key stays off the command line: `login --auth-key` without a value
  // reads KAVRI_AUTHKEY or asks without echo.
  block += "\nUse it on a new device:\n\n  sudo kavri login --auth-key\n\n";
  Printf(io.out, "{}", block);
  return base::Ok();
}

base::Status cmdAuthKeyList(const base::Context& ctx, const std::vector<std::string>& args, const accountIO& io) {
  commandFlags f("auth-key list", io.err);
  auto conn = accountClient(f.fs, args);
  if (!conn) return base::Fail(conn.error());
  auto keys = conn->coord->ListAuthKeys(ctx, conn->token);
  if (!keys) return base::Fail(formatAPIError(keys.error()));
  if (keys->empty()) {
    Printf(io.out, "(no auth keys)\n");
    return base::Ok();
  }
  // One reading of the clock serves all rows, so the remaining times and the statuses agree with
  // each other.
  const base::Time now = Now(io.now);
  base::TabWriter tw(io.out);
  tw.Write("KEY_ID\tTYPE\tEXPIRES\tUSED\tTAGS\tSTATUS\n");
  for (const protocol::AuthKey& k : *keys) {
    std::string used = k.UsedAt ? humanDuration(now.Sub(*k.UsedAt)) + " ago" : "-";
    std::string status;
    // The first match wins, so the order matters: a revoked key stays "revoked" after its expiry,
    // and a single-use key that was used and has since expired shows "expired". A reusable key
    // remains "active" after use; only a single-use key becomes "used".
    if (k.RevokedAt) {
      status = "revoked";
    } else if (k.ExpiresAt.Before(now)) {
      status = "expired";
    } else if (k.Reusable || !k.UsedAt) {
      status = "active";
    } else {
      status = "used";
    }
    tw.Printf("{}\t{}\t{}\t{}\t{}\t{}\n", Shown(k.KeyID), k.Reusable ? "reusable" : "single-use",
              humanDuration(k.ExpiresAt.Sub(now)), used, k.Tags.empty() ? "-" : JoinTags(k.Tags, ","), status);
  }
  return tw.Flush();
}

base::Status cmdAuthKeyRevoke(const base::Context& ctx, const std::vector<std::string>& args, const accountIO& io) {
  commandFlags f("auth-key revoke", io.err);
  bool* yes = f.fs.Bool("yes", false, "skip the y/N confirmation prompt");
  // Flags and positional arguments are separated first, so that --yes may follow the key id as the
  // usage text shows.
  auto [flag_args, positional] = splitPositional(args);
  auto conn = accountClient(f.fs, flag_args);
  if (!conn) return base::Fail(conn.error());
  // Whatever the flag set itself left over as positional is added too. Args() is meaningful only
  // after accountClient has parsed, and the count check has to wait for both sources.
  for (const std::string& a : f.fs.Args()) positional.push_back(a);
  if (positional.size() != 1) return base::Failf("usage: kavri auth-key revoke <KEY_ID> [--yes]");
  const std::string& id = positional[0];
  // With --yes the question is neither printed nor is standard input read. Declining is a normal
  // outcome and returns Ok.
  if (!*yes && !Confirm(io, fmt::format("Revoke auth key {}? [y/N]: ", id))) {
    Printf(io.out, "aborted\n");
    return base::Ok();
  }
  if (base::Status st = conn->coord->RevokeAuthKey(ctx, conn->token, id); !st) {
    return base::Fail(formatAPIError(st.error()));
  }
  Printf(io.out, "revoked: {}\n", id);
  return base::Ok();
}

// ---- devices ----

base::Status runDevicesList(const base::Context& ctx, const client& c, const Writer& out,
                            const std::function<base::Time()>& now_fn) {
  base::Result<httpx::Response> resp = c.Do(ctx, "GET", "/v0/account/devices");
  if (!resp) return base::Fail(resp.error());
  if (resp->status() >= 400) return base::Fail(decodeError(*resp));
  base::Result<std::string> body = resp->ReadAll();
  if (!body) return base::Fail(body.error());
  std::vector<protocol::Device> devices;
  if (base::Status st = json::Decode(*body, devices); !st) return st;
  if (devices.empty()) {
    Printf(out, "(本账号下还没有设备)\n");
    return base::Ok();
  }
  // The clock comes from the argument if set, otherwise from the client, and Now falls back to the
  // system clock if that is empty as well.
  const base::Time now = Now(now_fn ? now_fn : c.now);
  base::TabWriter tw(out);
  tw.Write("HOSTNAME\tVIP\tOS\tVERSION\tLAST_SEEN\tONLINE\n");
  for (const protocol::Device& d : devices) {
    // A device never seen is offline; testing that first also keeps the empty optional from being
    // dereferenced. Last seen 119 seconds ago counts as online, 120 seconds ago does not.
    bool online = d.LastSeenAt && now.Sub(*d.LastSeenAt) < std::chrono::seconds(120);
    tw.Printf("{}\t{}\t{}\t{}\t{}\t{}\n", Shown(d.Hostname), Shown(d.VirtualIP), Shown(d.OS), Shown(d.Version),
              d.LastSeenAt ? RFC3339(*d.LastSeenAt) : "从未", online ? "yes" : "no");
  }
  return tw.Flush();
}

base::Status cmdDevicesList(const base::Context& ctx, const std::vector<std::string>& args, const accountIO& io) {
  for (const std::string& a : args) {
    // Either flag selects the direct route to the coordination server; otherwise the agent is
    // asked. The prefix match also catches the "--coord=URL" form. The environment variables alone
    // do not switch the route, and args is passed on whole because the other function parses it
    // again.
    if (a.starts_with("--coord") || a.starts_with("-coord") || a.starts_with("--token") || a.starts_with("-token")) {
      return cmdDevicesListDirectCoord(ctx, args, io);
    }
  }
  commandFlags f("devices list", io.err);
  std::string* socket = socketFlag(f.fs);
  // This form goes on after a flag error, with the flags parsed so far.
  (void)f.fs.Parse(args);
  base::Result<client> c = newClient(*socket, io.out);
  if (!c) return base::Fail(c.error());
  return runDevicesList(ctx, *c, io.out, io.now);
}

base::Status cmdDevicesListDirectCoord(const base::Context& ctx, const std::vector<std::string>& args,
                                       const accountIO& io) {
  commandFlags f("devices list", io.err);
  auto conn = accountClient(f.fs, args);
  if (!conn) return base::Fail(conn.error());
  auto devices = conn->coord->ListDevices(ctx, conn->token);
  if (!devices) return base::Fail(formatAPIError(devices.error()));
  if (devices->empty()) {
    Printf(io.out, "(no devices)\n");
    return base::Ok();
  }
  base::TabWriter tw(io.out);
  // Unlike the agent's table, this one lists DEVICE_ID, which `devices rm` accepts besides the
  // VIP.
  tw.Write("VIP\tHOSTNAME\tOS\tDEVICE_ID\tLAST_SEEN\n");
  for (const protocol::Device& d : *devices) {
    tw.Printf("{}\t{}\t{}\t{}\t{}\n", Shown(d.VirtualIP), Shown(d.Hostname), Shown(d.OS), Shown(d.ID),
              d.LastSeenAt ? RFC3339(*d.LastSeenAt) : "-");
  }
  return tw.Flush();
}

base::Result<protocol::Device> resolveDevice(const std::vector<protocol::Device>& devices, const std::string& arg) {
  // The match is exact, against the virtual IP or the id; a hostname is not accepted. The first
  // match is returned as a copy, so it does not depend on the list.
  for (const protocol::Device& d : devices) {
    if (d.VirtualIP == arg || d.ID == arg) return d;
  }
  return base::Failf("no device with VIP or id {} (try `kavri devices`)", base::Quote(arg));
}

base::Status cmdDevicesRm(const base::Context& ctx, const std::vector<std::string>& args, const accountIO& io) {
  commandFlags f("devices rm", io.err);
  bool* yes = f.fs.Bool("yes", false, "skip the y/N confirmation prompt");
  auto [flag_args, positional] = splitPositional(args);
  auto conn = accountClient(f.fs, flag_args);
  if (!conn) return base::Fail(conn.error());
  for (const std::string& a : f.fs.Args()) positional.push_back(a);
  if (positional.size() != 1) return base::Failf("usage: kavri devices rm <VIP|DEVICE_ID> [--yes]");
  // The list is fetched even when an id was given: it maps a VIP to the id the delete call needs,
  // supplies the hostname for the question, and stops an unknown argument before anything is
  // asked.
  auto devices = conn->coord->ListDevices(ctx, conn->token);
  if (!devices) return base::Fail(formatAPIError(devices.error()));
  auto dev = resolveDevice(*devices, positional[0]);
  if (!dev) return base::Fail(dev.error());
  if (!*yes && !Confirm(io, fmt::format("Delete device {} ({}, VIP {})? [y/N]: ", Shown(dev->ID), Shown(dev->Hostname),
                                        Shown(dev->VirtualIP)))) {
    Printf(io.out, "aborted\n");
    return base::Ok();
  }
  // Deletion goes by the resolved id, whatever form the argument had.
  if (base::Status st = conn->coord->DeleteDevice(ctx, conn->token, dev->ID); !st) {
    return base::Fail(formatAPIError(st.error()));
  }
  Printf(io.out, "deleted: {} (VIP {})\n", Shown(dev->ID), Shown(dev->VirtualIP));
  return base::Ok();
}

// ---- wiring ----

void installAccountOps(AccountOps& ops) {
  ops.login = runLoginCommand;
  ops.runLogout = runLogout;
  ops.runLogoutPurge = runLogoutPurge;
  ops.runPasswd = runPasswd;
  // Adapts a command function to the dispatcher's form. The returned lambda holds op by value, as
  // it runs after group has returned and its parameter is gone.
  auto group = [](base::Status (*op)(const base::Context&, const std::vector<std::string>&, const accountIO&)) {
    return [op](Invocation& inv, const std::vector<std::string>& rest) {
      // The fields are filled by position and must keep accountIO's order: out, err, confirm, now.
      // The prompter is only borrowed from the invocation, for the length of this call.
      accountIO io{inv.env().out, inv.env().err, &inv.prompter(), inv.env().now};
      return op(inv.ctx(), rest, io);
    };
  };
  ops.cmdDevicesList = group(cmdDevicesList);
  ops.cmdDevicesRm = group(cmdDevicesRm);
  ops.cmdAuthKeyCreate = group(cmdAuthKeyCreate);
  ops.cmdAuthKeyList = group(cmdAuthKeyList);
  ops.cmdAuthKeyRevoke = group(cmdAuthKeyRevoke);
}

}  // namespace kavri::cli
