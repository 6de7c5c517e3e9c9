// The relay fallback as a bring-up runs it with the link state machine
// switched off, on a Mock tunnel: a never-handshaken peer goes to the relay
// only once a relay is connected, the retry takes it back, each move is
// counted, and the endpoint change is logged as one "wgendp:flip".
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/fakes_test.h"
#include "internal/agent/fallback.h"
#include "internal/agent/metrics.h"
#include "internal/base/logger.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/wg/mock.h"
#include "tools/devserver/server.h"

namespace kavri::agent {
namespace {

using namespace std::chrono_literals;

base::Context Ctx() { return base::Context::WithTimeout(base::Context::Background(), 20s).first; }

int countContaining(const base::LogCapture& logs, const std::string& needle) {
  int n = 0;
  for (const auto& t : logs.Texts()) n += t.find(needle) != std::string::npos;
  return n;
}

TEST(FallbackBringupTest, MachineOffRelaysANeverHandshakenPeerOnlyWithARelay) {
  keystore::testutil::TempDir dir;
  auto store = std::make_shared<devserver::Store>();
  devserver::Options opts;
  opts.longPoll = 30s;
  auto server = devserver::Server::Start(store, opts).value();
  auto tun = std::make_shared<wg::Mock>();
  auto a = Agent::New(apiclient::Client::New(server->URL()).value(), tun, std::make_shared<agent::Broker>());
  a->SetStateDir(dir.path());
  a->SetCoordURL(server->URL());
  store->Register("a@example.com", "pw").value();
  ASSERT_TRUE(a->Login(Ctx(), "a@example.com", "pw").has_value());
  // The monitors' own tasks never tick here: the test ticks them.
  a->SetLinkFSMDisable(true);
  a->SetLinkLogLevel(linklog::Level::kDebug);
  a->SetFallbackTuning(0s, 1h);
  a->SetDirectProbeInterval(-1s);

  base::LogCapture logs;
  ASSERT_TRUE(a->Up(Ctx()).has_value());
  EXPECT_TRUE(logs.Contains("agent: --link-fsm-disable: LinkFSM not started, using FallbackMonitor"));
  EXPECT_FALSE(a->LinkFSM());

  crypto::PublicKey pk;
  pk.bytes.fill(2);
  protocol::Device peer;
  peer.ID = "p";
  peer.PublicKey = pk.Base64();
  peer.VirtualIP = "10.168.0.6";
  peer.Endpoint = "192.0.2.1:443";
  protocol::PeerList list;
  list.Version = "v1";
  list.Peers = {peer};
  agentTestAccess(*a).applyPeerListReason("coord-poll", list);
  ASSERT_EQ(a->IntentEndpoints().at(pk.Base64()), "192.0.2.1:443");
  tun->SetPeerStats(pk.Base64(), wg::PeerStats{});  // no handshake ever

  auto fb = a->Fallback();
  ASSERT_TRUE(fb);
  auto& relayed = agentMetrics().derpFallbackEvents.WithLabelValues({"to_relayed"});
  auto& direct = agentMetrics().derpFallbackEvents.WithLabelValues({"to_direct"});
  double relayed0 = relayed.Value(), direct0 = direct.Value();

  // No relay connected: the peer stays direct however old its handshake.
  fb->Tick(base::Time::Now(), list.Peers);
  EXPECT_FALSE(fb->IsRelayed(pk.Base64()));
  EXPECT_EQ(relayed.Value(), relayed0);

  // A connected relay: the first tick relays it, the nudge re-applies.
  agentTestAccess(*a).locked([](agentTestAccess& x) { x.derpClis()["1"] = std::make_shared<fakeDerpClient>(true); });
  fb->Tick(base::Time::Now(), list.Peers);
  EXPECT_TRUE(fb->IsRelayed(pk.Base64()));
  EXPECT_EQ(relayed.Value(), relayed0 + 1);
  std::string flip =
      "wgendp:flip peer=" + pk.Base64().substr(0, 8) + " by=setpeers from=192.0.2.1:443 to=derp:" + pk.Base64();
  ASSERT_TRUE(logs.WaitFor(flip));
  EXPECT_EQ(a->IntentEndpoints().at(pk.Base64()), "derp:" + pk.Base64());
  // The same list again changes nothing.
  agentTestAccess(*a).applyPeerListReason("coord-poll", list);
  EXPECT_EQ(countContaining(logs, "wgendp:flip"), 1);

  // The direct retry takes it back and counts it.
  DirectProbeMonitor(fb).Tick();
  EXPECT_EQ(direct.Value(), direct0 + 1);
  ASSERT_TRUE(logs.WaitFor("wgendp:flip peer=" + pk.Base64().substr(0, 8) + " by=setpeers from=derp:" + pk.Base64() +
                           " to=192.0.2.1:443"));
  EXPECT_EQ(countContaining(logs, "wgendp:flip"), 2);
  ASSERT_TRUE(a->Down(Ctx()).has_value());
}

}  // namespace
}  // namespace kavri::agent
