/*
 * Runs a WireGuard device on a TUN interface and a DualBind, and writes to it only the peers that
 * differ from the last successful write. opMu puts Start, Stop and SetPeers in a row and guards
 * lastPeers, liveEndpoints and ipcSet. mu guards the state that readers ask for; they copy a
 * shared pointer under it and call the device after letting go, so a slow call blocks nobody.
 * Where both are needed, opMu is taken first. SetPeers needs a completed Start, and Stop forgets
 * the written peers with the device.
 */
#include "internal/wg/userspace.h"

#include <map>

#include "internal/base/encoding.h"
#include "internal/base/logger.h"
#include "internal/base/quote.h"

namespace kavri::wg {

namespace {

const base::Error kErrTunFromFD = base::Error::New("wg: TUN-from-fd unsupported on this platform");

wireguard::Logger DeviceLogger() {
  return wireguard::Logger(
      wireguard::Logger::VerboseFromEnv(), [](std::string_view line) { base::Log(line); }, "wg/");
}

}  // namespace

// The initial text for a new device. It carries the private key in hex, so it must stay out of the
// log. replace_peers=true leaves the device without peers, which matches the empty lastPeers that
// Start sets.
base::Result<std::string> buildUAPI(const Config& config) {
  auto hex = base64ToHex(config.PrivateKey);
  if (!hex) return base::Fail(base::Wrap(hex.error(), "private key"));
  std::string out = "private_key=" + *hex + "\n";
  // A port of 0 or less writes no line and leaves the choice to the device.
  if (config.ListenPort > 0) out += "listen_port=" + std::to_string(config.ListenPort) + "\n";
  out += "replace_peers=true\n";
  return out;
}

// Fails for every descriptor and does not touch it, so it stays open and with the caller.
base::Result<std::shared_ptr<wireguard::Tun>> tunFromFD(int) { return base::Fail(kErrTunFromFD); }

Userspace::Userspace(Config c) : config(std::move(c)) {}

// Stop returns at once when nothing runs, so destroying a tunnel that was never started or is
// already stopped does nothing.
Userspace::~Userspace() { (void)Stop(); }

// Read at the next Start; a running device keeps its TUN. An empty factory brings back the Linux
// one.
void Userspace::SetTunFactoryForTest(TunFactory factory) {
  std::lock_guard lock(mu);
  tunFactory = std::move(factory);
}

base::Result<std::shared_ptr<wireguard::Tun>> Userspace::openTUN() {
  // A descriptor goes before the factory and returns before effMTU is set.
  if (config.TunFD > 0) return tunFromFD(config.TunFD);
  int mtu = config.MTU == 0 ? kDefaultMTU : config.MTU;
  TunFactory factory;
  {
    std::lock_guard lock(mu);
    effMTU = mtu;
    // Copied so that the factory runs without mu and may itself call the getters that take it.
    factory = tunFactory;
  }
  if (factory) return factory(kTunName, mtu);
  auto t = wireguard::LinuxTun::Create(kTunName, mtu);
  if (!t) return base::Fail(t.error());
  return std::shared_ptr<wireguard::Tun>(std::move(*t));
}

base::Status Userspace::Start() {
  // Held to the end, so the check of running below still holds when running is set, though mu is
  // released in between.
  std::lock_guard op(opMu);
  {
    std::lock_guard lock(mu);
    if (running) return base::Failf("wg.Userspace: already running");
  }
  auto t = openTUN();
  if (!t) return base::Fail(base::Wrap(t.error(), "create TUN"));
  std::shared_ptr<wireguard::Tun> newTun = *t;
  auto tunName = newTun->Name();
  // No device owns the TUN yet, so this path closes it by hand; later failures go through fail.
  if (!tunName) {
    (void)newTun->Close();
    return base::Fail(base::Wrap(tunName.error(), "TUN name"));
  }
  {
    std::lock_guard lock(mu);
    // The name the TUN reports, which need not be the one asked for. Stop leaves it, so Name still
    // answers afterwards.
    name = *tunName;
  }
  auto newBind = DualBind::Create(config.Derp, config.Control);
  auto dev = std::make_shared<wireguard::Device>(newTun, newBind, DeviceLogger());
  // Nothing of a failed start survives: the device closes its bind and
  // the TUN device with it.
  auto fail = [&](const base::Error& err, std::string_view what) {
    dev->Close();
    (void)newTun->Close();
    return base::Fail(base::Wrap(err, what));
  };
  auto text = buildUAPI(config);
  if (!text) return fail(text.error(), "build initial UAPI");
  // The key and port go in before Up, so the device never comes up without them.
  if (auto st = dev->IpcSet(*text); !st) return fail(st.error(), "apply initial config");
  if (auto st = dev->Up(); !st) return fail(st.error(), "device up");

  // The new device has no peers. An entry kept from an earlier run would make its peer look
  // unchanged, and it would never be written.
  lastPeers.clear();
  // Each peer the roam check asks about is looked up on its own: with a
  // large mesh, writing and parsing the whole dump at every application
  // would cost more than the application.
  liveEndpoints = [dev](const std::vector<std::string>& hexKeys) -> base::Result<std::map<std::string, std::string>> {
    // An error and not an empty map, so that SetPeers can tell a closed device from peers without
    // an endpoint.
    if (dev->IsClosed()) return base::Failf("read device config: device closed");
    std::map<std::string, std::string> out;
    for (const auto& hex : hexKeys) {
      auto raw = base::HexDecode(hex);
      if (!raw || raw->size() != 32) continue;
      wireguard::Key k;
      std::copy(raw->begin(), raw->end(), k.begin());
      // A peer the device does not know gets no entry, and so has no live endpoint to reconcile.
      if (auto st = dev->LookupPeer(k)) out[hex] = st->endpoint;
    }
    return out;
  };
  // Both closures hold a reference to the device, which Stop drops by clearing them.
  ipcSet = [dev](const std::string& t) { return dev->IpcSet(t); };
  // Published under one lock, so a reader that sees running also finds the device and the bind of
  // this run.
  std::lock_guard lock(mu);
  device = dev;
  tun = newTun;
  bind = newBind;
  running = true;
  return base::Ok();
}

base::Status Userspace::Stop() {
  std::lock_guard op(opMu);
  std::shared_ptr<wireguard::Device> dev;
  std::shared_ptr<wireguard::Tun> oldTun;
  {
    std::lock_guard lock(mu);
    if (!running) return base::Ok();
    // Moved out under mu. A reader that copied the pointer earlier keeps the object alive and
    // meets a closed device, not a dangling one.
    dev = std::move(device);
    oldTun = std::move(tun);
    bind.reset();
    running = false;
  }
  lastPeers.clear();
  liveEndpoints = nullptr;
  ipcSet = nullptr;
  // Closed after `mu` is released, so that no reader waits behind the
  // close. Closing the device closes its bind and ends its tasks.
  dev->Close();
  (void)oldTun->Close();
  return base::Ok();
}

std::shared_ptr<DualBind> Userspace::Bind() {
  std::lock_guard lock(mu);
  return bind;
}

int Userspace::EffectiveMTU() {
  std::lock_guard lock(mu);
  return effMTU;
}

bool Userspace::IsRunning() {
  std::lock_guard lock(mu);
  return running;
}

std::string Userspace::Name() {
  std::lock_guard lock(mu);
  return name;
}

base::Result<std::string> Userspace::DiscoverSTUNEndpoint(const base::Context& ctx, std::string_view server) {
  std::shared_ptr<DualBind> b;
  {
    std::lock_guard lock(mu);
    // An empty pointer stands for "not running". The copy keeps the bind alive while the query
    // runs without mu.
    if (running) b = bind;
  }
  if (!b) return base::Fail(ErrTunnelNotRunning);
  return b->DiscoverSTUNEndpoint(ctx, server);
}

base::Result<std::string> Userspace::readDump() {
  std::shared_ptr<wireguard::Device> dev;
  {
    std::lock_guard lock(mu);
    if (running) dev = device;
  }
  if (!dev) return base::Fail(ErrTunnelNotRunning);
  auto dump = dev->IpcGet();
  if (!dump) return base::Fail(base::Wrap(dump.error(), "read device config"));
  return dump;
}

base::Result<std::vector<PeerInfo>> Userspace::Peers() {
  std::shared_ptr<wireguard::Device> dev;
  {
    std::lock_guard lock(mu);
    if (running) dev = device;
  }
  auto dump = readDump();
  if (!dump) return base::Fail(dump.error());
  auto list = parseUAPIPeers(*dump);
  // Null although the dump was read: a Start finished between the two locks. The list then goes
  // out without the proven sources.
  if (!dev) return list;
  // Where each peer proved itself, beside the configured view of the dump.
  std::map<std::string, wireguard::AuthenticatedSource> proven;
  for (auto& s : dev->AuthenticatedDirectSources()) {
    // std::move is only a cast here: the base64 key is built as an argument before emplace moves
    // anything out of s.
    proven.emplace(base::Base64Encode(std::span<const uint8_t>(s.public_key)), std::move(s));
  }
  // One clock reading serves the whole list. The device gives ages, so a proof 30 seconds old at
  // 12:00:00 becomes 11:59:30.
  auto wallNow = base::RealClock().WallNow();
  for (auto& p : list) {
    auto it = proven.find(p.PublicKey);
    if (it == proven.end()) continue;
    p.AuthenticatedEndpoint = it->second.endpoint;
    p.AuthenticatedAt = base::Time::FromSystem(
        wallNow - std::chrono::duration_cast<std::chrono::system_clock::duration>(it->second.age));
  }
  return list;
}

void Userspace::ReadPeersLive(std::span<const wireguard::Key> keys, std::vector<wireguard::PeerLiveSlot>& slots) {
  std::shared_ptr<wireguard::Device> dev;
  {
    std::lock_guard lock(mu);
    if (running) dev = device;
  }
  if (dev) return dev->ReadPeersLive(keys, slots);
  // Each slot is overwritten with its key alone, so nothing from an earlier run shows through in
  // slots the caller hands back.
  slots.resize(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) slots[i] = wireguard::PeerLiveSlot{.key = keys[i]};
}

base::Result<PeerInfo> Userspace::PeerLive(const std::string& publicKey) {
  std::shared_ptr<wireguard::Device> dev;
  {
    std::lock_guard lock(mu);
    if (running) dev = device;
  }
  if (!dev) return base::Fail(ErrTunnelNotRunning);
  // Only the padded standard form names a peer, as in the dump.
  auto raw = base::Base64Decode(publicKey);
  // Encoding the bytes again and comparing refuses other spellings that decode to the same 32
  // bytes.
  if (!raw || raw->size() != 32 || base::Base64Encode(*raw) != publicKey) return base::Fail(ErrPeerNotFound);
  wireguard::Key k;
  std::copy(raw->begin(), raw->end(), k.begin());
  auto st = dev->LookupPeer(k);
  if (!st) return base::Fail(ErrPeerNotFound);
  PeerInfo p;
  p.PublicKey = publicKey;
  p.Endpoint = st->endpoint;
  // Zero means no handshake and must stay the zero time, not become 1970. Otherwise the value is
  // split: 1700000000000000005 gives 1700000000 seconds and 5 nanoseconds.
  if (st->last_handshake_ns != 0) {
    p.LastHandshake = base::Time::Unix(st->last_handshake_ns / 1'000'000'000, st->last_handshake_ns % 1'000'000'000);
  }
  p.RxBytes = st->rx_bytes;
  p.TxBytes = st->tx_bytes;
  if (!st->authenticated_endpoint.empty()) {
    p.AuthenticatedEndpoint = st->authenticated_endpoint;
    p.AuthenticatedAt =
        base::Time::FromSystem(base::RealClock().WallNow() -
                               std::chrono::duration_cast<std::chrono::system_clock::duration>(st->authenticated_age));
  }
  return p;
}

base::Result<wg::PeerStats> Userspace::PeerStats(const std::string& publicKey) {
  // One peer, looked up without reading the whole configuration.
  auto p = PeerLive(publicKey);
  if (!p) return base::Fail(p.error());
  return wg::PeerStats{p->LastHandshake, p->RxBytes, p->TxBytes};
}

void Userspace::logDropped(const std::vector<DroppedField>& dropped) {
  auto now = base::RealClock().Now();
  for (const auto& d : dropped) {
    std::string shortKey = d.key.substr(0, 8);
    // The value is not part of the log key, so two bad allowed IPs of one peer count as the same
    // entry. Without a result the line is held back, and the next one printed gives the number
    // suppressed.
    auto r = droppedFieldLog.Note(shortKey + " " + d.field, now);
    if (!r) continue;
    base::LogWarnf("wg: SetPeers peer={}: left out {} {}: {} (+{} more since the last line)", shortKey, d.field,
                   base::Quote(d.value), d.err.text(), r->suppressed);
  }
}

base::Result<bool> Userspace::SetPeers(const std::vector<Peer>& peers) {
  // Held through the write, so Stop cannot close the device or clear ipcSet halfway.
  std::lock_guard op(opMu);
  std::shared_ptr<DualBind> b;
  {
    std::lock_guard lock(mu);
    if (!running) return base::Fail(ErrTunnelNotRunning);
    b = bind;
  }
  PeerMap desired;
  bool anyEndpoint = false;
  for (const auto& p : peers) {
    // For a key given twice the later entry wins, while the N in the log still counts both.
    desired[p.PublicKey] = p;
    anyEndpoint = anyEndpoint || !p.Endpoint.empty();
  }
  // Every endpoint is checked with the parser the device will use, so a
  // bad one is left out instead of failing the whole text.
  EndpointCheck check = [b](std::string_view text) -> base::Status {
    auto ep = b->ParseEndpoint(text);
    if (!ep) return base::Fail(ep.error());
    return base::Ok();
  };
  auto diff = diffPeersUAPI(lastPeers, desired, check);
  // Nothing has been written yet, so lastPeers still describes the device.
  if (!diff) return base::Fail(diff.error());

  if (liveEndpoints && anyEndpoint) {
    // Only unchanged peers with an endpoint can need a re-push.
    std::vector<std::string> ask;
    for (const auto& [key, p] : desired) {
      if (p.Endpoint.empty()) continue;
      auto it = lastPeers.find(key);
      // New and changed peers are skipped because the diff already writes their endpoint.
      if (it == lastPeers.end() || !peersEqual(it->second, p)) continue;
      if (auto hex = base64ToHex(key)) ask.push_back(std::move(*hex));
    }
    auto live = liveEndpoints(ask);
    if (!live) {
      // Not fatal: the diff is complete without the live endpoints and is still written.
      base::LogWarnf("wg: SetPeers live-endpoint read failed, skipping roam reconcile: {}", live.error().text());
    } else {
      // Must run before lastPeers is replaced, since it needs the old entries to tell which peers
      // are unchanged.
      reconcileRoamedPeers(lastPeers, desired, *live, check, *diff);
    }
  }
  logDropped(diff->dropped);

  // A lambda, so that the list, which can be long, is built only when verbose logging asks for it.
  auto endpointList = [&] {
    std::string out;
    for (size_t i = 0; i < peers.size(); i++) {
      out += (i ? "," : "") + peers[i].PublicKey.substr(0, 8) + "\u2192" +
             (peers[i].Endpoint.empty() ? "-" : peers[i].Endpoint);
    }
    return out;
  };
  // lastPeers stays as it is: what may still differ, KeepLiveDirect or the order of allowed IPs,
  // does not count in peersEqual.
  if (diff->text.empty()) {
    if (verboseSetPeers) base::Logf("wg: SetPeers(N={}) changed=false endpoints=[{}]", peers.size(), endpointList());
    return false;
  }
  base::Log(changeLogLine(peers.size(), *diff));
  if (verboseSetPeers) base::Logf("wg: SetPeers endpoints=[{}]", endpointList());
  if (auto st = ipcSet(diff->text); !st) return base::Fail(st.error());
  // Only after the device accepted the text. After a failed write the old entries remain, so the
  // next call finds the same differences and tries again.
  lastPeers = std::move(desired);
  return true;
}

}  // namespace kavri::wg
