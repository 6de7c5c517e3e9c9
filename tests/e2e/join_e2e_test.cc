// Joining: three hosts joined three ways (the agent's --auth-key, `kavri
// login --auth-key`, an e-mail login through the local API) list each
// other with their overlay addresses, as the coordination server does; a
// second `kavri up` is a success that registers nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "tests/e2e/mesh.h"

namespace kavri::e2e {
namespace {

TEST(JoinE2eTest, ThreeHostsSeeEachOther) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  ASSERT_NO_FATAL_FAILURE(m.StartThree({}, {}, {}, true));
  for (const auto& h : m.hosts) {
    auto status = m.Kavri(*h, {"status"});
    ASSERT_TRUE(status.ok()) << status.output;
    EXPECT_NE(status.output.find("logged in:  yes"), std::string::npos) << status.output;
    EXPECT_NE(status.output.find("peers:      2\n"), std::string::npos) << status.output;
    // The coordination server's device list agrees with what the host says.
    auto dev = m.Device(*h);
    ASSERT_TRUE(dev.has_value()) << h->hostname;
    EXPECT_EQ(dev->VirtualIP, h->overlay);
    for (const auto& o : m.hosts) {
      if (o == h) continue;
      EXPECT_NE(m.PeerLine(*h, o->overlay), "") << h->hostname << " misses " << o->hostname;
    }
  }
  // `kavri up` on a host that is up succeeds again without registering
  // again.
  const size_t registrations = m.coord->Count("POST", "/v1/devices");
  for (int i = 0; i < 2; i++) {
    auto again = m.Kavri(*m.hosts[2], {"up"});
    EXPECT_TRUE(again.ok()) << again.err.text() << "\n" << again.output;
    EXPECT_NE(again.output.find("VPN up"), std::string::npos) << again.output;
  }
  EXPECT_EQ(m.coord->Count("POST", "/v1/devices"), registrations);
}

// GET of a local API route of the host's agent, parsed; null when the
// request or the parse failed.
nlohmann::json LocalGet(Mesh& m, const Host& h, const std::string& route) {
  auto r = m.Exec(h, {"curl", "-sf", "-m", "10", "--unix-socket", h.sock, "http://local" + route}, 20s);
  if (!r.ok()) return nullptr;
  return nlohmann::json::parse(r.output, nullptr, false);
}

// The values of one key over a JSON array of objects.
std::set<std::string> Values(const nlohmann::json& list, const char* key) {
  std::set<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& e : list)
    if (e.is_object() && e.contains(key) && e[key].is_string()) out.insert(e[key].get<std::string>());
  return out;
}

// Logging out ends the session's peer list: the agent lists none (its
// status, its exit-node list, the tunnel), and a login to another account
// never shows one of the old peers, neither before nor after its bring-up.
TEST(JoinE2eTest, LogoutEmptiesThePeerListAndAnotherAccountNeverSeesIt) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  ASSERT_NO_FATAL_FAILURE(m.StartThree({}, {"--advertise-exit-node"}, {"--advertise-exit-node"}));
  Host& a = *m.hosts[0];
  // The other account, with one host of its own offering itself as exit.
  const std::string otherEmail = "other@example.com", otherPassword = "other-password-01";
  ASSERT_TRUE(m.store->Register(otherEmail, otherPassword).has_value());
  Host& d = m.AddHost('d', {"--advertise-exit-node"});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NO_FATAL_FAILURE(m.StartAgent(d));
  const std::string otherLogin = nlohmann::json{{"email", otherEmail}, {"password", otherPassword}}.dump();
  auto login = [&](const Host& h) {
    return m.Exec(h,
                  {"curl", "-sf", "-m", "30", "--unix-socket", h.sock, "-X", "POST", "http://local/v0/login", "-H",
                   "Content-Type: application/json", "-d", otherLogin},
                  40s);
  };
  auto in = login(d);
  ASSERT_TRUE(in.ok()) << in.output << m.Log(d);
  ASSERT_NO_FATAL_FAILURE(m.Up(d));

  // a's peers of the first account: both in its list and its tunnel.
  std::set<std::string> oldKeys;
  ASSERT_TRUE(Eventually([&] {
    oldKeys = Values(LocalGet(m, a, "/v0/peers"), "publicKey");
    return oldKeys.size() == 2 && Values(LocalGet(m, a, "/v0/exit-nodes"), "hostname").size() == 2;
  })) << m.Log(a);

  // Nothing of the old account may be listed from here on.
  auto noOldPeers = [&](const std::string& when) {
    SCOPED_TRACE(when);
    for (const auto& k : Values(LocalGet(m, a, "/v0/peers"), "publicKey")) EXPECT_EQ(oldKeys.count(k), 0u) << k;
    auto exits = Values(LocalGet(m, a, "/v0/exit-nodes"), "hostname");
    EXPECT_EQ(exits.count("host-b") + exits.count("host-c"), 0u);
  };
  auto peerCount = [&] {
    auto s = LocalGet(m, a, "/v0/status");
    return s.is_object() && s.contains("peerCount") ? s["peerCount"].get<int>() : -1;
  };

  auto out = m.Kavri(a, {"logout"});
  ASSERT_TRUE(out.ok()) << out.output << m.Log(a);
  EXPECT_EQ(peerCount(), 0);
  EXPECT_EQ(LocalGet(m, a, "/v0/peers"), nlohmann::json::array());
  EXPECT_EQ(LocalGet(m, a, "/v0/exit-nodes"), nlohmann::json::array());

  in = login(a);
  ASSERT_TRUE(in.ok()) << in.output << m.Log(a);
  EXPECT_LE(peerCount(), 1) << "host-d at most";
  noOldPeers("logged in to the other account");
  ASSERT_NO_FATAL_FAILURE(m.Up(a));
  noOldPeers("up");
  // The other account's peer arrives, alone.
  EXPECT_TRUE(Eventually([&] {
    return Values(LocalGet(m, a, "/v0/exit-nodes"), "hostname") == std::set<std::string>{"host-d"} &&
           Values(LocalGet(m, a, "/v0/peers"), "publicKey").size() == 1;
  })) << LocalGet(m, a, "/v0/exit-nodes").dump()
      << LocalGet(m, a, "/v0/peers").dump() << m.Log(a);
  EXPECT_EQ(peerCount(), 1);
  noOldPeers("synced");
  EXPECT_TRUE(m.Reaches(a, d.overlay)) << m.Log(a) << m.Log(d);
}

}  // namespace
}  // namespace kavri::e2e
