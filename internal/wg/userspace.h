// Userspace: the real tunnel. Each Start creates a TUN interface "utun", a
// userspace WireGuard device over it and a fresh DualBind under the device;
// Stop tears all three down. Peers arrive afterwards through SetPeers,
// which writes only what changed since the last call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/wg/bind.h"
#include "internal/wg/logwindow.h"
#include "internal/wg/peer_config.h"
#include "internal/wg/tunnel.h"
#include "internal/wireguard/device.h"
#include "internal/wireguard/tun.h"

namespace kavri::wg {

inline constexpr int kDefaultMTU = 1280;
inline constexpr const char* kTunName = "utun";

struct Config {
  // The tunnel's 32-byte X25519 private key in padded standard base64.
  std::string PrivateKey{};
  // The overlay address; carried, not read by the tunnel.
  std::string Address{};
  // The bind's UDP port; 0 lets the system pick one.
  int ListenPort = 0;
  // A relay client handed to each new bind (may be null).
  DerpClientPtr Derp{};
  // A socket hook handed to each new bind (may be null).
  controlFunc Control{};
  // Greater than 0: adopt this TUN descriptor instead of creating "utun".
  int TunFD = 0;
  // The TUN device's MTU; 0 means 1280.
  int MTU = 0;
};

// The initial configuration text of a start: the private key in hex, the
// listen port when set, and "replace_peers=true".
base::Result<std::string> buildUAPI(const Config& config);

// Adopting an open TUN descriptor: not offered on Linux ("wg: TUN-from-fd
// unsupported on this platform").
base::Result<std::shared_ptr<wireguard::Tun>> tunFromFD(int fd);

class Userspace final : public Tunnel {
 public:
  explicit Userspace(Config config);
  ~Userspace() override;
  Userspace(const Userspace&) = delete;
  Userspace& operator=(const Userspace&) = delete;

  std::shared_ptr<DualBind> Bind() override;
  base::Result<PeerInfo> PeerLive(const std::string& publicKey) override;
  void ReadPeersLive(std::span<const wireguard::Key> keys, std::vector<wireguard::PeerLiveSlot>& slots) override;
  int EffectiveMTU() override;
  bool IsRunning() override;
  std::string Name() override;
  base::Result<wg::PeerStats> PeerStats(const std::string& publicKey) override;
  base::Result<std::vector<PeerInfo>> Peers() override;
  base::Result<bool> SetPeers(const std::vector<Peer>& peers) override;
  base::Status Start() override;
  // Always succeeds; a tunnel that is not running is left as it is.
  base::Status Stop() override;

  // The tunnel socket's public endpoint as a STUN server sees it;
  // ErrTunnelNotRunning while not running.
  base::Result<std::string> DiscoverSTUNEndpoint(const base::Context& ctx, std::string_view server);

  // Creates the TUN device in place of "/dev/net/tun" (tests without the
  // network-administration capability).
  using TunFactory = std::function<base::Result<std::shared_ptr<wireguard::Tun>>(const std::string& name, int mtu)>;
  void SetTunFactoryForTest(TunFactory factory);

 private:
  base::Result<std::shared_ptr<wireguard::Tun>> openTUN();
  void logDropped(const std::vector<DroppedField>& dropped);
  // The device's dump, read outside `mu`; ErrTunnelNotRunning when stopped.
  base::Result<std::string> readDump();

  const Config config;

  // Serialises Start, Stop and SetPeers, including the device's creation,
  // writes and close. Readers never take it, so none of them waits behind
  // a device call.
  std::mutex opMu;
  PeerMap lastPeers;  // guarded by opMu
  // The live endpoints of the peers named (hex keys), by hex key.
  std::function<base::Result<std::map<std::string, std::string>>(const std::vector<std::string>&)>
      liveEndpoints;                                       // guarded by opMu
  std::function<base::Status(const std::string&)> ipcSet;  // guarded by opMu

  // Guards the fields below; held only to read or replace them.
  std::mutex mu;
  std::shared_ptr<wireguard::Device> device;  // guarded by mu
  std::shared_ptr<wireguard::Tun> tun;        // guarded by mu
  std::shared_ptr<DualBind> bind;             // guarded by mu
  bool running = false;                       // guarded by mu
  std::string name;                           // guarded by mu
  int effMTU = 0;                             // guarded by mu
  TunFactory tunFactory;                      // guarded by mu
  bool verboseSetPeers = false;

  LogWindows droppedFieldLog{std::chrono::minutes(1)};
};

}  // namespace kavri::wg
