/*
 * Turns command-line flags into running relays and the region entries that describe them. Register
 * binds the flags, and flag parsing then only collects the repeated texts; their content is
 * checked in Start, which must come after both. Start gathers the faults per relay id, then
 * parses, certifies and launches the relays one by one, keeping them for Describe and Close.
 */
#include "tools/devserver/relay_flags.h"

#include "internal/base/file.h"
#include "internal/base/quote.h"
#include "internal/base/strconv.h"
#include "internal/netx/addr.h"
#include "tools/devserver/certs.h"

namespace kavri::devserver {
namespace {

struct relaySpec {
  std::string id;
  std::string listen;
  bool tls = false;
  std::string front;
};

// "ID=HOST:PORT[+tls][+front=HOST:PORT]".
base::Result<relaySpec> parseRelay(const std::string& text) {
  relaySpec s;
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  const size_t eq = parts[0].find('=');
  if (eq == std::string::npos || eq == 0) {
    return base::Failf("bad relay {}: want ID=HOST:PORT[+tls][+front=HOST:PORT]", base::Quote(text));
  }
  s.id = parts[0].substr(0, eq);
  s.listen = parts[0].substr(eq + 1);
  // Both addresses are checked here, which lets RelayFlags::Start split them again and use the
  // result without testing it.
  if (auto hp = netx::SplitHostPort(s.listen); !hp)
    return base::Failf("bad relay {}: {}", base::Quote(text), hp.error());
  for (size_t i = 1; i < parts.size(); i++) {
    if (parts[i] == "tls") {
      s.tls = true;
    } else if (parts[i].starts_with("front=")) {
      s.front = parts[i].substr(6);
      if (auto hp = netx::SplitHostPort(s.front); !hp) {
        return base::Failf("bad relay {}: {}", base::Quote(text), hp.error());
      }
    } else {
      return base::Failf("bad relay {}: unknown option {}", base::Quote(text), base::Quote(parts[i]));
    }
  }
  return s;
}

}  // namespace

// Adds to the switches already set in out, so several calls can build up one set. When an item is
// refused, those before it have already been applied.
base::Status ParseRelayFaults(const std::string& text, RelayFaults& out) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Moving past the end marks the last item. For "busy,wedge", 10 characters long, start goes 0,
    // 5, 11 and the loop stops. Empty items are skipped, so empty text sets nothing.
    start = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    if (item == "no-challenge") {
      out.noChallenge = true;
    } else if (item.starts_with("region=")) {
      // An empty text after the equals sign leaves no override, and the relay reports its own
      // region id.
      out.reportRegion = item.substr(7);
    } else if (item == "register-unanswered") {
      out.registerUnanswered = true;
    } else if (item.starts_with("challenge-len=")) {
      auto n = base::ParseInt(item.substr(14), 10, 32);
      // 65535 is the largest length that a two-byte field can hold.
      if (!n || *n < 0 || *n > 65535) return base::Failf("bad relay fault {}", base::Quote(item));
      out.challengeLen = static_cast<int>(*n);
    } else if (item == "refuse-proof") {
      out.refuseProof = true;
    } else if (item == "close") {
      out.closeAfterRegister = true;
    } else if (item == "silent") {
      out.silent = true;
    } else if (item == "wedge") {
      out.wedge = true;
    } else if (item == "busy") {
      out.busy = true;
    } else if (item == "stop-reading") {
      out.stopReading = true;
    } else {
      return base::Failf("unknown relay fault {}", base::Quote(item));
    }
  }
  return base::Ok();
}

std::string RelayFlags::listFlag::String() const {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : " ") + v;
  return out;
}

// Appends instead of replacing, which makes the flag repeatable; the text is not checked here.
base::Status RelayFlags::listFlag::Set(std::string_view text) {
  values.emplace_back(text);
  return base::Ok();
}

void RelayFlags::Register(base::FlagSet& fs) {
  fs.Var(&relays_, "relay",
         "run a relay region ID=HOST:PORT[+tls][+front=HOST:PORT] and list it in the region table (repeatable); "
         "+tls serves TLS with a certificate from -relay-ca-cert, +front adds a second address onto the same relay");
  fs.Var(&faults_, "relay-fault",
         "make relay ID misbehave: ID=FAULT[,FAULT...] with no-challenge, region=TEXT, register-unanswered, "
         "challenge-len=N, refuse-proof, close, silent, wedge, busy, stop-reading (repeatable)");
  // Yields pointers whose values are read in Start, after the flags have been parsed.
  caCert_ = fs.String("relay-ca-cert", "", "CA certificate (PEM file) that issues the +tls relays' certificates");
  caKey_ = fs.String("relay-ca-key", "", "private key of -relay-ca-cert (PEM file)");
}

base::Status RelayFlags::Start(std::vector<protocol::DerpRegion>& regions) {
  std::map<std::string, RelayFaults> faults;
  // All faults are read before any relay starts, so the order of -relay and -relay-fault on the
  // command line does not matter.
  for (const auto& f : faults_.values) {
    const size_t eq = f.find('=');
    if (eq == std::string::npos || eq == 0)
      return base::Failf("bad relay fault {}: want ID=FAULT[,FAULT...]", base::Quote(f));
    // The map entry is created on first use and then shared: "eu=busy" and "eu=silent" leave both
    // switches set for eu.
    if (auto st = ParseRelayFaults(f.substr(eq + 1), faults[f.substr(0, eq)]); !st) return st;
  }
  std::optional<CertAuthority> ca;
  for (const auto& text : relays_.values) {
    auto spec = parseRelay(text);
    if (!spec) return base::Fail(spec.error());
    RelayOptions opts;
    opts.regionID = spec->id;
    opts.listen = spec->listen;
    opts.secondListen = spec->front;
    if (auto it = faults.find(spec->id); it != faults.end()) opts.faults = it->second;
    auto hp = netx::SplitHostPort(spec->listen);
    if (spec->tls) {
      // The CA files are read for the first +tls relay only and the loaded authority is reused;
      // without such a relay neither flag is needed.
      if (!ca) {
        if (caCert_->empty() || caKey_->empty()) {
          return base::Failf("relay {}: +tls needs -relay-ca-cert and -relay-ca-key", spec->id);
        }
        auto certPEM = base::ReadFile(*caCert_);
        if (!certPEM) return base::Fail(certPEM.error());
        auto keyPEM = base::ReadFile(*caKey_);
        if (!keyPEM) return base::Fail(keyPEM.error());
        auto loaded = CertAuthority::FromPEM(*certPEM, *keyPEM);
        if (!loaded) return base::Fail(loaded.error());
        ca.emplace(std::move(*loaded));
      }
      // The certificate names the front host as well, so that clients dialing either address find
      // a matching name. A host shared by both addresses is listed once.
      std::vector<std::string> hosts = {hp->host};
      if (!spec->front.empty()) {
        auto fhp = netx::SplitHostPort(spec->front);
        if (fhp->host != hp->host) hosts.push_back(fhp->host);
      }
      auto leaf = ca->IssueServer(hosts);
      if (!leaf) return base::Fail(leaf.error());
      opts.tlsCertKeyPEM = std::make_pair(leaf->certPEM, leaf->keyPEM);
    }
    // If a later relay fails, those already started stay in running_ and their regions stay in the
    // table; Close stops them.
    auto relay = Relay::Start(std::move(opts));
    if (!relay) return base::Fail(base::Wrapf(relay.error(), "relay {}", spec->id));
    protocol::DerpRegion r;
    r.RegionID = spec->id;
    r.RegionName = spec->id;
    r.Hostname = hp->host;
    // The port comes from the bound socket, so a relay asked to listen on port 0 is listed with
    // the one it really got.
    r.Port = (*relay)->Port();
    r.TLS = spec->tls;
    regions.push_back(r);
    running_.push_back(std::move(*relay));
    // Kept in step with running_, because Describe pairs the two by index.
    tls_.push_back(spec->tls);
  }
  return base::Ok();
}

std::vector<std::string> RelayFlags::Describe() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < running_.size(); i++) {
    const auto& r = running_[i];
    std::string line = "devserver: relay region " + r->RegionID() + " on " + r->Addr() + (tls_[i] ? " (tls)" : "");
    if (!r->SecondAddr().empty()) line += ", front door " + r->SecondAddr();
    out.push_back(line);
  }
  return out;
}

void RelayFlags::Close() {
  // The relays remain in running_ after this; their destructors call Close again and find nothing
  // left to join.
  for (auto& r : running_) r->Close();
}

}  // namespace kavri::devserver
