// The relay at start: the override dial and its TLS settings, the region
// pick with its remembered region, the hand-over to the agent and the
// installation of a relay obtained after the tunnel came up.
#include "cmd/agent/relaystart.h"

#include <openssl/tls1.h>

#include <charconv>

#include "internal/agent/relay_regions.h"
#include "internal/base/duration.h"
#include "internal/base/file.h"
#include "internal/base/logger.h"
#include "internal/base/walltime.h"
#include "internal/httpx/tls_util.h"
#include "internal/netx/addr.h"

namespace kavri::agentmain {

namespace {

// Go's %v of a map[string]bool: "map[a:true b:true]"; none prints as the
// empty map.
std::string formatRegionSet(const std::optional<std::map<std::string, bool>>& set) {
  // A std::map walks its keys in order, so r2 on and r1 off print as "map[r1:false r2:true]"
  // whatever the order of insertion. An absent set and an empty one give the same text.
  std::string out = "map[";
  if (set) {
    bool first = true;
    for (const auto& [id, on] : *set) {
      if (!first) out += ' ';
      first = false;
      out += id + ":" + (on ? "true" : "false");
    }
  }
  return out + "]";
}

}  // namespace

base::Result<derp::TlsConfig> buildDerpTLSConfig(const std::string& addr, bool skipVerify, const std::string& caPath) {
  derp::TlsConfig cfg;
  cfg.MinVersion = TLS1_2_VERSION;
  // The name is always checked: the host part, or the whole text when the
  // address does not split (never left to whatever the dial finds).
  auto hp = netx::SplitHostPort(addr);
  // A split that yields an empty host also falls back to the whole text, so ServerName is empty
  // only when addr itself is. Brackets are gone after the split: "[2001:db8::7]:443" is checked as
  // "2001:db8::7".
  cfg.ServerName = hp && !hp->host.empty() ? hp->host : addr;
  cfg.InsecureSkipVerify = skipVerify;
  if (!caPath.empty()) {
    auto pem = base::ReadFile(caPath);
    // An unreadable file ends the build instead of falling back to the system roots, so a mistyped
    // path shows up as an error and not as a later verification failure.
    if (!pem) return base::Fail(base::Wrap(pem.error(), "read CA"));
    // The parse only proves that at least one certificate is present; its result is dropped and
    // the raw PEM text goes into the config.
    if (httpx::tls::ParseCertificates(*pem).empty()) return base::Failf("no certs found in {}", caPath);
    cfg.RootCAsPEM = std::move(*pem);
    cfg.SystemRootsToo = true;
  }
  return cfg;
}

base::Result<derp::ClientPtr> dialDerpOverride(const base::Context& ctx, const std::string& addr, bool useTLS,
                                               bool skipVerify, const std::string& caPath,
                                               const crypto::PrivateKey& key) {
  // Stays empty without TLS. In that case the CA file is not even read, so a bad path only leads
  // to the warning below.
  std::optional<derp::TlsConfig> tls;
  if (useTLS) {
    auto cfg = buildDerpTLSConfig(addr, skipVerify, caPath);
    if (!cfg) return base::Fail(base::Wrap(cfg.error(), "build TLS config"));
    if (skipVerify) base::LogWarn("agent: WARNING --derp-skip-verify is set; TLS cert verification disabled");
    tls = std::move(*cfg);
  } else if (skipVerify || !caPath.empty()) {
    base::LogWarn("agent: WARNING --derp-skip-verify / --derp-ca have no effect without --derp-tls");
  }
  // An address given by hand carries no region id that the relay's answer could be compared with,
  // so none is expected here, unlike in dialRegion.
  auto c = derp::DialWithPoPControl(ctx, addr, tls, useTLS, "", nullptr, key.Public().bytes, key.bytes);
  if (!c) return base::Fail(c.error());
  return derp::ClientPtr(*c);
}

// Both the remembered region and the probed pick in autoSelectDerp are dialled through here, so
// the two paths differ only in how the region was chosen.
base::Result<derp::ClientPtr> dialRegion(const base::Context& ctx, const protocol::DerpRegion& region,
                                         const crypto::PrivateKey& key) {
  return agent::DialDerpRegion(ctx, region, key.Public().bytes, key, nullptr);
}

protocol::DerpRegion overrideDerpRegion(const std::string& addr, bool useTLS) {
  protocol::DerpRegion r;
  r.RegionID = "override";
  r.TLS = useTLS;
  // Set first as the fallback. The split below replaces host and port only together, so
  // "relay.example:https" keeps its whole text with port 0, while "relay.example:8443" becomes
  // relay.example and 8443.
  r.Hostname = addr;
  if (auto hp = netx::SplitHostPort(addr)) {
    int64_t port = 0;
    const auto& p = hp->port;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    // from_chars stops at the first character that is no digit, so the end check is what refuses
    // "443x"; ec catches an empty or overflowing number, and the last test refuses "-1", which
    // parses well.
    if (!p.empty() && ec == std::errc() && end == p.data() + p.size() && port >= 0) {
      r.Hostname = hp->host;
      r.Port = port;
    }
  }
  return r;
}

std::string relayServerText(const protocol::DerpRegion& r) {
  // Port 0 means that the address named none, as overrideDerpRegion leaves it, so it is not
  // printed as ":0".
  return r.Port == 0 ? r.Hostname : fmt::format("{}:{}", r.Hostname, r.Port);
}

RelayAcquired autoSelectDerp(const base::Context& ctx, apiclient::Client& client,
                             const std::shared_ptr<agent::StatePersister>& persister, base::Duration ttl,
                             const crypto::PrivateKey& key) {
  RelayAcquired out;
  auto list = client.ListDerpRegions(ctx);
  if (!list) {
    out.err = base::Wrap(list.error(), "list DERP regions");
    return out;
  }
  out.regions = std::move(*list);
  // Neither an error nor a client is set here, so a caller has to test the client even when err is
  // ok.
  if (out.regions.empty()) return out;

  // The region remembered from an earlier start is tried first while it is
  // fresh; a cache hit does not renew the entry.
  if (ttl > base::Duration::zero() && persister) {
    auto st = persister->Load();
    // A failed load, no saved state and a state without LastDerp all just lead on to the probe.
    // The comparison is strict: with a ttl of 1h an entry 59 minutes old is used, one exactly an
    // hour old is not.
    if (st && st->has_value() && (*st)->LastDerp && base::Time::Now().Sub((*st)->LastDerp->SavedAt) < ttl) {
      const std::string& id = (*st)->LastDerp->RegionID;
      for (const auto& r : out.regions) {
        // The remembered id is looked up in the table just fetched, so the address dialled is the
        // current one, and a region that has left the table is not dialled but probed past.
        if (r.RegionID != id) continue;
        base::Logf("agent: DERP cache hit: trying {}", id);
        auto c = dialRegion(ctx, r, key);
        if (c) {
          out.client = *c;
          out.region = r;
          return out;
        }
        base::LogWarnf("agent: cached DERP region {} dial failed ({}); falling through to probe", id, c.error().text());
        // The table is left as it was, so the region that just failed still takes part in the
        // probe and may win it.
        break;
      }
    }
  }

  agent::DerpPicker picker{out.regions, kDerpProbeTimeout, nullptr};
  auto picked = agent::DerpPicker::Pick(picker.ProbeAll(ctx));
  if (!picked) {
    out.err = base::Errorf("all {} DERP regions failed probe", out.regions.size());
    return out;
  }
  // The probe and the relay dial are separate steps, so a region that won the probe can still fail
  // here. The next best region is not tried; the error goes back to the caller.
  auto c = dialRegion(ctx, *picked, key);
  if (!c) {
    out.err = base::Wrapf(c.error(), "dial picked region {}", picked->RegionID);
    return out;
  }
  // Saved only after the dial succeeded, so a region that answers the probe but cannot be dialled
  // is never remembered.
  const std::string id = picked->RegionID;
  if (auto st = agent::mutateState(persister,
                                   [&](agentstate::AgentState& s) {
                                     s.LastDerp = agentstate::DerpCache{id, base::Time::Now()};
                                   });
      !st) {
    // The relay is connected by now, so a state that cannot be saved is only logged and the result
    // stays a success; the cost is a probe at the next start.
    base::LogWarnf("agent: persist DERP cache: {}", st.error().text());
  }
  out.client = *c;
  out.region = *picked;
  return out;
}

std::string wireDerpIntoAgent(agent::Agent& a, apiclient::Client& client, const derp::ClientPtr& relay,
                              std::string label, const std::string& server,
                              const std::vector<protocol::DerpRegion>& regions) {
  // Only the literal label "override" is translated. A region id from the pick passes through
  // unchanged and causes no extra request.
  if (label == "override" && !server.empty()) {
    std::vector<protocol::DerpRegion> list = regions;
    // A start by override never fetched the table, so it is fetched here under a limit of its own.
    // A failed fetch is no error: the list stays empty.
    if (list.empty()) {
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kOverrideRegionListLimit);
      if (auto fetched = client.ListDerpRegions(ctx)) list = std::move(*fetched);
      cancel();
    }
    if (auto id = agent::MapOverrideToRegion(server, list); !id.empty()) {
      base::Logf("agent: --derp {} mapped to region {}", server, id);
      label = id;
    }
  }
  // Each setter is skipped when its value is missing, so a partial hand-over does not overwrite
  // what the agent holds with blanks. The background re-acquire relies on this when it passes a
  // null relay.
  if (!label.empty()) a.SetDerpRegion(label);
  if (relay) a.SetDerpClient(relay);
  // This is the caller's table, not the list fetched above for the mapping: when regions came in
  // empty, no eager regions are set even if the override was mapped.
  if (regions.size() > 1) a.SetDerpEagerRegions(regions);
  if (!server.empty()) a.SetDerpServer(server);
  return label;
}

base::Status installLateRelay(const base::Context& ctx, agent::Agent& a, const protocol::DerpRegion& region) {
  if (auto st = a.ConnectDerpEager(ctx, {region}); !st) return st;
  // The eager connect reports no error for a region whose dial failed.
  auto set = a.DerpDataPlaneRegions();
  // Only the presence of the id is tested, not its value; having no set at all also counts as not
  // installed. The error prints the set, so the log shows which regions did get in.
  if (set && set->count(region.RegionID) != 0) return base::Ok();
  return base::Failf("ConnectDerpEager 没报错,但 region={} 并未真正装进数据面(DualBind 的 client set={})",
                     region.RegionID, formatRegionSet(set));
}

base::Status wireEagerDerpBounded(const base::Context& ctx, base::Duration bound, eagerWirer& w) {
  // The limit works through the context, as the call runs on the caller's thread; the end of the
  // parent context stops the wiring as well.
  auto [c, cancel] = base::Context::WithTimeout(ctx, bound);
  auto st = w.WireEagerDerp(c);
  cancel();
  return st;
}

namespace {

// Lets wireEagerDerpBounded work on an interface instead of a whole agent. It holds a bare
// reference, so it must not outlive the agent; its one use is as a local in installStartupRelays.
class agentEagerWirer final : public eagerWirer {
 public:
  explicit agentEagerWirer(agent::Agent& a) : a_(a) {}
  base::Status WireEagerDerp(const base::Context& ctx) override { return a_.WireEagerDerp(ctx); }

 private:
  agent::Agent& a_;
};

}  // namespace

void installStartupRelays(const base::Context& root, agent::Agent& a,
                          const std::shared_ptr<const protocol::DerpRegion>& late, bool multiRelayFlag) {
  if (late) {
    // A failed install is logged and the multi-relay wiring below still gets its try.
    if (auto st = installLateRelay(root, a, *late); !st) {
      base::LogWarnf("agent: ⚠️ 补拿到的 relay 装入数据面失败({});本轮不带 relay 运行", st.error().text());
    } else {
      base::Logf("agent: relay(补拿:region={})已装入数据面", late->RegionID);
    }
  }
  if (a.MultiRelay() || multiRelayFlag) {
    base::Log("agent: multi-relay mode: ON, wiring eager dual-register");
    agentEagerWirer w(a);
    if (auto st = wireEagerDerpBounded(root, kEagerWiringBound, w); !st)
      base::LogWarnf("agent: eager multi-relay wiring failed ({}); staying on single relay", st.error().text());
  } else {
    base::Log("agent: multi-relay mode: OFF, single-relay (default)");
  }
}

bool multiRelayAtStart(bool flag, const std::shared_ptr<agent::StatePersister>& persister) {
  if (flag) return true;
  if (!persister) return false;
  auto st = persister->Load();
  // Load yields a result around an optional state, so both layers are tested before the field is
  // read; a state never saved counts as off.
  return st && st->has_value() && (*st)->MultiRelay;
}

RelayAtStart obtainRelayAtStart(const base::Context& ctx, const Options& o, bool multiRelay,
                                const std::shared_ptr<apiclient::Client>& client,
                                const std::shared_ptr<agent::StatePersister>& persister,
                                const crypto::PrivateKey& key) {
  RelayAtStart out;
  const std::string derpAddr = o.derp;
  const bool useTLS = o.derpTLS, skip = o.derpSkipVerify;
  const std::string ca = o.derpCA;
  // Everything is captured by value because the acquire functions copy this lambda and run long
  // after the call and its Options are gone. Each try gets its own limit below the parent context.
  auto overrideDial = [=](const base::Context& parent) {
    auto [c, cancel] = base::Context::WithTimeout(parent, kRelayAttemptLimit);
    auto r = dialDerpOverride(c, derpAddr, useTLS, skip, ca, key);
    cancel();
    return r;
  };

  // 1. The override, unless multi-relay asks for the region table.
  if (!derpAddr.empty() && !multiRelay) {
    // Set before the first dial, so that a failed start still hands the relay wait something to
    // repeat.
    out.acquire = [=](const base::Context& c) {
      RelayAcquired r;
      auto d = overrideDial(c);
      if (!d) {
        r.err = d.error();
        return r;
      }
      r.client = *d;
      r.region = overrideDerpRegion(derpAddr, useTLS);
      return r;
    };
    // The first try is bounded by the caller's context alone, without the per-try limit that
    // overrideDial adds.
    auto d = dialDerpOverride(ctx, derpAddr, useTLS, skip, ca, key);
    if (!d) {
      base::LogWarnf("agent: DERP dial failed ({}); continuing without relay", d.error().text());
      return out;
    }
    base::Logf("agent: DERP relay connected (override) at {} (tls={})", derpAddr, useTLS);
    out.client = *d;
    out.label = "override";
    out.server = derpAddr;
    return out;
  }

  // 2. The region pick (the override only as fallback).
  const auto ttl = o.derpCacheTTL;
  // Each call fetches the table again and picks afresh, so a retry sees regions added since. An
  // empty table is turned into an error here, which also sends it on to the override fallback.
  out.acquire = [=](const base::Context& c) {
    auto [sc, cancel] = base::Context::WithTimeout(c, kRelayAttemptLimit);
    auto r = autoSelectDerp(sc, *client, persister, ttl, key);
    cancel();
    if (r.err.ok() && !r.client) r.err = base::Errorf("DERP auto-select yielded no relay");
    if (r.err.ok()) return r;
    if (r.client) (void)r.client->Close();
    r.client = nullptr;
    if (derpAddr.empty()) return r;
    // The fallback starts from c and not from sc: a pick that used up its limit would otherwise
    // leave the override no time.
    auto d = overrideDial(c);
    if (!d) {
      r.err = base::Errorf("autoselect={}; override fallback={}", r.err.text(), d.error().text());
      return r;
    }
    // The pick's error has to be cleared, or the result would hold a relay and a failure at once.
    // The table of the failed pick stays in r.regions.
    r.err = base::Error();
    r.client = *d;
    r.region = overrideDerpRegion(derpAddr, useTLS);
    return r;
  };
  if (!derpAddr.empty()) base::Logf("agent: multi-relay on → ignoring --derp {}, using coord region list", derpAddr);
  auto sel = autoSelectDerp(ctx, *client, persister, o.derpCacheTTL, key);
  // Taken over before the error check, so the table reaches the agent even when no region could be
  // used.
  out.regions = sel.regions;
  if (!sel.err.ok()) {
    if (sel.client) (void)sel.client->Close();
    base::LogWarnf("agent: DERP auto-select failed ({}); running without relay", sel.err.text());
  } else if (sel.client) {
    out.client = sel.client;
    out.label = sel.region.RegionID;
    out.server = fmt::format("{}:{}", sel.region.Hostname, sel.region.Port);
    base::Logf("agent: DERP relay auto-selected: region={} ({}:{}, tls={})", sel.region.RegionID, sel.region.Hostname,
               sel.region.Port, sel.region.TLS);
  }

  // 3. The override as the home client when the pick gave none.
  if (!out.client && !derpAddr.empty()) {
    // Dialled from a background context, because the pick may have spent ctx; overrideDial's own
    // limit still bounds it. A failure here is not logged and leaves the result without a client.
    if (auto d = overrideDial(base::Context::Background())) {
      base::Logf("agent: multi-relay on but autoSelect found no relay; fell back to --derp {} for home client",
                 derpAddr);
      out.client = *d;
      out.label = "override";
      out.server = derpAddr;
    }
  }
  return out;
}

std::unique_ptr<RelayReacquireTask> runRelayWait(const base::Context& root, const std::shared_ptr<agent::Agent>& a,
                                                 const std::shared_ptr<apiclient::Client>& client,
                                                 const RelayAtStart& relay, const std::string& socketPath,
                                                 base::Duration budget,
                                                 const std::shared_ptr<PendingLateRelay>& pending) {
  base::Logf(
      "agent: 首次拨号没拿到 relay;--auto-up ⇒ 有界等待 relay(预算 {},每 {} 重试;本地 API 已在 {} "
      "监听,等待期间照样可诊断)",
      base::FormatDuration(budget), base::FormatDuration(kDerpWaitRetry), socketPath);
  auto r = waitForRelay(root, budget, kDerpWaitRetry, relay.acquire);
  if (r.found) {
    const std::string server = relayServerText(r.region);
    protocol::DerpRegion region = r.region;
    // The returned label may be a table id in place of "override". The region has to carry it,
    // since installLateRelay looks for exactly this id in the data plane's set.
    region.RegionID = wireDerpIntoAgent(*a, *client, r.client, r.region.RegionID, server, r.regions);
    // Stored before the state is asked: a tunnel that comes up between the two steps then already
    // has the relay waiting in pending.
    pending->store(std::make_shared<const protocol::DerpRegion>(region));
    base::Logf("agent: 等待期内拿到 relay:region={}({})——将在 tunnel_up 后装入数据面", region.RegionID, server);
    // An operator may have brought the tunnel up through the local API
    // during the wait: then the relay goes in at once.
    if (a->State() == agent::State::kUp) {
      if (auto st = installLateRelay(root, *a, region); !st)
        base::LogWarnf("agent: ⚠️ 等待期内拿到的 relay 装入数据面失败({})", st.error().text());
    }
    return nullptr;
  }
  // The wait can also end because root was cancelled; then there is nothing to warn about and no
  // loop to start.
  if (root.Done()) return nullptr;
  base::LogWarnf(
      "agent: ⚠️⚠️ DERP 等待预算 {} 耗尽,仍然没有 relay —— 【不带 relay 继续启动】。直连对端照常可用;CGNAT/对称 NAT "
      "对端在 relay 回来之前不可达。后台每 {} 继续补拿(拿到即热装,无需重启)。",
      base::FormatDuration(budget), base::FormatDuration(kReacquireBasePause));
  // Weak, so that a loop that may run as long as root does not keep the agent alive. Each use
  // locks anew and treats a vanished agent as not up, or as a failed install.
  std::weak_ptr<agent::Agent> wa = a;
  auto isUp = [wa] {
    auto ag = wa.lock();
    return ag && ag->State() == agent::State::kUp;
  };
  // The acquired client only showed the relay is reachable: the agent's
  // own relay machinery dials the region again.
  auto [ctx, cancel] = base::Context::WithCancel(root);
  RelayInstallFunc install = [wa, client, ctx](const RelayAcquired& got) -> base::Status {
    if (got.client) (void)got.client->Close();
    auto ag = wa.lock();
    if (!ag) return base::Failf("agent gone");
    protocol::DerpRegion region = got.region;
    region.RegionID =
        wireDerpIntoAgent(*ag, *client, nullptr, got.region.RegionID, relayServerText(got.region), got.regions);
    return installLateRelay(ctx, *ag, region);
  };
  auto t = std::make_unique<RelayReacquireTask>();
  // The task's destructor calls this before its jthread member joins. The order is needed, because
  // the lambda takes no stop token and the loop ends through ctx, not through the thread's own
  // stop request.
  t->cancel = cancel;
  t->task = std::jthread([ctx, isUp, acquire = relay.acquire, install] {
    reacquireRelayLoop(ctx, kReacquireBasePause, isUp, acquire, install);
  });
  return t;
}

}  // namespace kavri::agentmain
