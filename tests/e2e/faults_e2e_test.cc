// Faults from outside: a peer entry the coordination server serves that
// makes no sense is skipped while the rest of the list is applied, and a
// coordination outage leaves the tunnels up and ends in a resync.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "tests/e2e/mesh.h"

namespace kavri::e2e {
namespace {

// The account's devices as a peer list at the store's current version.
nlohmann::json CurrentList(Mesh& m) {
  auto login = m.store->Login(kEmail, kPassword);
  EXPECT_TRUE(login.has_value());
  protocol::PeerList list;
  list.Version = m.store->Version(login->AccountID);
  list.Peers = m.store->ListDevices(devserver::Session{login->AccountID, ""}).value();
  auto text = base::json::Marshal(list);
  EXPECT_TRUE(text.has_value());
  return nlohmann::json::parse(*text);
}

TEST(FaultsE2eTest, GarbagePeerEntryIsSkippedAndTheRestApplied) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  ASSERT_NO_FATAL_FAILURE(m.StartThree());

  // Each agent's next peer list holds, beside the real devices, an entry
  // with a key and address that are not ones, and a new device host-d.
  nlohmann::json list = CurrentList(m);
  ASSERT_EQ(list["peers"].size(), 3u);
  nlohmann::json garbage = list["peers"][0];
  garbage["id"] = "dev-garbage";
  garbage["hostname"] = "garbage";
  garbage["publicKey"] = "not-a-key";
  garbage["virtualIP"] = "10.168.999.1";
  nlohmann::json d = list["peers"][0];
  d["id"] = "dev-fake-d";
  d["hostname"] = "host-d";
  d["publicKey"] = "mB9m0Cq3xXGf7kQ0sDbn6x8yF4wJ2pTq1hVvZcR3eE0=";
  d["virtualIP"] = "10.168.9.9";
  // Not the copied device's IPv6 address: that host would skip an entry
  // claiming its own overlay address.
  d.erase("virtualIPv6");
  list["peers"].insert(list["peers"].begin(), garbage);
  list["peers"].push_back(d);
  // Each host's later polls wait once it has this list, so no newer list
  // (the server's version moves with every endpoint report) replaces it
  // before it is looked at.
  for (const auto& h : m.hosts) {
    devserver::Reply reply{200, list.dump()};
    reply.deviceID = m.Device(*h)->ID;
    reply.holdAfter = true;
    m.coord->Script("GET", "/v1/peers", reply);
  }

  for (const auto& h : m.hosts) {
    EXPECT_TRUE(Eventually([&] {
      return m.Log(*h).find("agent: peer \"dev-garbage\" skipped: ") != std::string::npos;
    })) << h->hostname
        << "\n"
        << m.Log(*h);
    EXPECT_TRUE(Eventually([&] { return !m.PeerLine(*h, "10.168.9.9").empty(); }, 15s))
        << h->hostname << " did not apply the rest of the list\n"
        << m.Kavri(*h, {"peers"}).output << m.Log(*h);
  }
  // The agents keep running and go on listing their real peers.
  for (const auto& h : m.hosts) {
    EXPECT_EQ(kill(h->pid, 0), 0) << h->hostname;
    for (const auto& o : m.hosts) {
      if (o != h) {
        EXPECT_NE(m.PeerLine(*h, o->overlay), "") << h->hostname << " lost " << o->hostname;
      }
    }
  }
  m.coord->Release("GET", "/v1/peers");
}

}  // namespace
}  // namespace kavri::e2e

namespace kavri::e2e {
namespace {

// The "will retry in X" durations of the peer-poll failures in the log.
std::vector<std::string> Retries(const std::string& log) {
  std::vector<std::string> out;
  const std::string mark = "agent: ListPeers error (will retry in ";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    const size_t from = at + mark.size();
    out.push_back(log.substr(from, log.find(')', from) - from));
  }
  return out;
}

TEST(FaultsE2eTest, CoordinationOutageKeepsTunnelsAndEndsInAResync) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  ASSERT_NO_FATAL_FAILURE(m.StartThree());

  Host& a = *m.hosts[0];
  Host& b = *m.hosts[1];
  ASSERT_TRUE(m.Reaches(a, b.overlay)) << m.Log(a);
  m.StopCoord();
  // A device joins while the server is away (straight into its store).
  auto login = m.store->Login(kEmail, kPassword);
  ASSERT_TRUE(login.has_value());
  protocol::RegisterDeviceRequest req;
  req.PublicKey = "mB9m0Cq3xXGf7kQ0sDbn6x8yF4wJ2pTq1hVvZcR3eE0=";
  req.Hostname = "host-d";
  req.OS = "linux";
  auto d = m.store->RegisterDevice(devserver::Session{login->AccountID, ""}, req);
  ASSERT_TRUE(d.has_value());
  const std::string overlayD = d->VirtualIP;

  std::this_thread::sleep_for(10s);
  EXPECT_TRUE(m.Reaches(a, b.overlay, 10s)) << "the tunnel outlives the coordination server\n" << m.Log(a);
  EXPECT_TRUE(m.Reaches(b, a.overlay, 10s));
  for (const auto& h : m.hosts) {
    // Still up with its tunnel and its peers, the failures logged with a
    // growing wait rather than a retry storm.
    auto status = m.Kavri(*h, {"status"}).output;
    EXPECT_NE(status.find("VPN up:     yes"), std::string::npos) << status;
    EXPECT_TRUE(m.Exec(*h, {"ip", "link", "show", "utun", "up"}).output.find("utun") != std::string::npos);
    for (const auto& o : m.hosts) {
      if (o != h) {
        EXPECT_NE(m.PeerLine(*h, o->overlay), "") << h->hostname << " dropped " << o->hostname;
      }
    }
    auto retries = Retries(m.Log(*h));
    ASSERT_GE(retries.size(), 3u) << m.Log(*h);
    EXPECT_LE(retries.size(), 12u) << m.Log(*h);
    EXPECT_EQ(retries[0], "200ms");
    EXPECT_EQ(retries[1], "400ms");
    EXPECT_EQ(retries[2], "800ms");
    EXPECT_EQ(m.PeerLine(*h, overlayD), "");
  }

  ASSERT_NO_FATAL_FAILURE(m.RestartCoord());
  for (const auto& h : m.hosts) {
    EXPECT_TRUE(Eventually([&] { return !m.PeerLine(*h, overlayD).empty(); }, 30s))
        << h->hostname << " never resynced\n"
        << m.Kavri(*h, {"peers"}).output;
  }
}

}  // namespace
}  // namespace kavri::e2e
