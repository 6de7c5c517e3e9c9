// agenttun: the agent's tunnel on its own, for the tunnel benchmark. It runs
// the product's data path (wg::Userspace: the TUN device "utun", the engine
// and the agent's transport bind with its relay client) with one peer, set
// through the same SetPeers the agent uses, and none of the control plane.
//
//   agenttun --key FILE --port N --peer PUBKEY --allowed-ip CIDR
//            (--endpoint IP:PORT | --relay HOST:PORT)
//
// FILE holds the tunnel's private key in base64 (`wg genkey`). With
// --endpoint the peer is reached directly over UDP; with --relay the bind
// dials that relay (plain TCP) and the peer's endpoint is its relay
// endpoint, so every packet goes through the relay. Runs in the
// foreground, prints "agenttun: up" once the tunnel is configured and stops
// on SIGTERM or SIGINT. WG_UDP_OFFLOADS=0 is not read: the bind uses the
// offloads the kernel offers, as the agent does.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/crypto/key.h"
#include "internal/derp/client.h"
#include "internal/wg/userspace.h"

namespace {

using namespace kavri;

int Usage() {
  fprintf(stderr,
          "Usage: agenttun --key FILE --port N --peer PUBKEY --allowed-ip CIDR (--endpoint IP:PORT | --relay "
          "HOST:PORT)\n");
  return 2;
}

int Fail(std::string_view what, const base::Error& err) {
  fprintf(stderr, "agenttun: %.*s: %s\n", static_cast<int>(what.size()), what.data(), err.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string key_file, peer, allowed, endpoint, relay;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    std::string v = argv[i + 1];
    if (a == "--key") {
      key_file = v;
    } else if (a == "--port") {
      port = atoi(v.c_str());
    } else if (a == "--peer") {
      peer = v;
    } else if (a == "--allowed-ip") {
      allowed = v;
    } else if (a == "--endpoint") {
      endpoint = v;
    } else if (a == "--relay") {
      relay = v;
    } else {
      return Usage();
    }
  }
  if (argc % 2 != 1 || key_file.empty() || peer.empty() || allowed.empty() || endpoint.empty() == relay.empty() ||
      port <= 0 || port > 65535) {
    return Usage();
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::ifstream in(key_file);
  std::stringstream text;
  text << in.rdbuf();
  std::string key_text = text.str();
  while (!key_text.empty() && (key_text.back() == '\n' || key_text.back() == '\r')) key_text.pop_back();
  auto raw = base::Base64Decode(key_text);
  if (!raw || raw->size() != crypto::kKeySize) {
    fprintf(stderr, "agenttun: %s: not a base64 private key\n", key_file.c_str());
    return 1;
  }
  crypto::PrivateKey priv;
  std::copy(raw->begin(), raw->end(), priv.bytes.begin());
  auto peer_key = crypto::ParsePublicKey(peer);
  if (!peer_key) return Fail("--peer", peer_key.error());

  wg::Config config;
  config.PrivateKey = key_text;
  config.ListenPort = port;
  config.MTU = 1420;
  std::shared_ptr<derp::RelayClient> relay_client;
  if (!relay.empty()) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20)).first;
    auto c = derp::DialWithPoP(ctx, relay, std::nullopt, false, "", priv.Public().bytes, priv.bytes);
    if (!c) return Fail("relay " + relay, c.error());
    relay_client = *c;
    config.Derp = relay_client;
    endpoint = std::string(wg::kDerpPrefix) + peer_key->Base64();
  }

  wg::Userspace tunnel(config);
  if (auto st = tunnel.Start(); !st) return Fail("start", st.error());
  auto set = tunnel.SetPeers({wg::Peer{.PublicKey = peer_key->Base64(),
                                       .Endpoint = endpoint,
                                       .AllowedIPs = {allowed},
                                       .PersistentKeepalive = 0,
                                       .KeepLiveDirect = false}});
  if (!set) return Fail("set peers", set.error());
  fprintf(stderr, "agenttun: up\n");

  int sig = 0;
  sigwait(&signals, &sig);
  (void)tunnel.Stop();
  if (relay_client) {
    // Where relayed packets were lost: the client's receive queue drops
    // what the tunnel did not take in time.
    fprintf(stderr, "agenttun: relay receive queue dropped %llu packets\n",
            static_cast<unsigned long long>(relay_client->Recv().Dropped()));
    (void)relay_client->Close();
  }
  fprintf(stderr, "agenttun: shutting down on signal %d\n", sig);
  return 0;
}
