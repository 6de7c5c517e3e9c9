/*
 * Checks how Resolve ranks, classifies and rates answers, first with scripted answers and then
 * over UDP on loopback. The scripted tests use the probe from ScriptedProbe::Fn, whose queue per
 * address decides what successive probes of one server see, so a server can change its answer
 * within a case. The loopback tests start Responders, set what they answer and pass DiscoverProbe,
 * which runs a real exchange. Responders keep their settings between Resolve calls, so the steps
 * of one test build on each other.
 */
#include "internal/stun/resolver/resolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include "internal/stun/stun.h"
#include "internal/stun/test_responder.h"

namespace kavri::stun::resolver {
namespace {

// Scripted answers per server address: each probe takes the next answer
// ("" = no answer); the last one repeats.
struct ScriptedProbe {
  // Keyed by Server::Addr; an address that is not listed behaves as a silent server.
  std::map<std::string, std::deque<std::string>> answers;
  std::vector<std::string> asked;
  std::mutex mu;

  // The returned probe captures this object by pointer, so the object must outlive it.
  Probe Fn() {
    return [this](const base::Context&, const Server& s) -> base::Result<netx::AddrPort> {
      std::lock_guard l(mu);
      asked.push_back(s.Addr);
      auto it = answers.find(s.Addr);
      if (it == answers.end() || it->second.empty()) return base::Failf("no answer");
      std::string a = it->second.front();
      // The last answer stays in the queue: {E1, port 1500} gives E1 once and port 1500 from then
      // on.
      if (it->second.size() > 1) it->second.pop_front();
      if (a.empty()) return base::Failf("no answer");
      return netx::AddrPort::MustParse(a);
    };
  }
};

ServerSet FullSet() {
  return ServerSet{{{"a:3478", Role::kDomesticPrimary, 0, ""},
                    {"b:3478", Role::kDomesticSecondary, 1, ""},
                    {"f:19302", Role::kForeignAux, 2, ""}}};
}

TEST(ResolverTest, TextForms) {
  EXPECT_EQ(String(Role::kDomesticPrimary), "domestic-primary");
  EXPECT_EQ(String(Role::kDomesticSecondary), "domestic-secondary");
  EXPECT_EQ(String(Role::kForeignAux), "foreign-aux");
  // An enum class has int beneath it, so 7 is a valid Role value without a name and reaches the
  // numeric form.
  EXPECT_EQ(String(static_cast<Role>(7)), "role(7)");
  EXPECT_EQ(String(NATMapping::kCone), "cone");
  EXPECT_EQ(String(NATMapping::kSymmetric), "symmetric");
  EXPECT_EQ(String(static_cast<NATMapping>(9)), "nat-mapping(9)");
  EXPECT_EQ(String(Confidence::kHigh), "high");
  EXPECT_EQ(String(Confidence::kLow), "low");
  EXPECT_EQ(String(static_cast<Confidence>(5)), "confidence(5)");
}

TEST(ResolverTest, FilterByRoleGroupsInRoleOrderByPriority) {
  // Role order beats priority: p comes first despite its 5. s1 and s1b tie at 1 and keep their
  // list order, and f is left out because its role is not asked for.
  ServerSet s{{{"f", Role::kForeignAux, 0, ""},
               {"s2", Role::kDomesticSecondary, 2, ""},
               {"p", Role::kDomesticPrimary, 5, ""},
               {"s1", Role::kDomesticSecondary, 1, ""},
               {"s1b", Role::kDomesticSecondary, 1, ""}}};
  std::vector<std::string> got;
  for (const auto& x : s.filterByRole({Role::kDomesticPrimary, Role::kDomesticSecondary})) got.push_back(x.Addr);
  EXPECT_EQ(got, (std::vector<std::string>{"p", "s1", "s1b", "s2"}));
}

TEST(ResolverTest, Classification) {
  struct Case {
    const char* name;
    std::map<std::string, std::deque<std::string>> answers;
    const char* endpoint;  // "" = error
    NATMapping mapping;
    Confidence confidence;
  };
  const char* E1 = "198.51.100.7:1000";
  const Case cases[] = {
      {"cone", {{"a:3478", {E1}}, {"b:3478", {E1}}, {"f:19302", {E1}}}, E1, NATMapping::kCone, Confidence::kHigh},
      {"symmetric",
       {{"a:3478", {E1, E1}}, {"b:3478", {"198.51.100.7:2000"}}, {"f:19302", {"198.51.100.7:3000"}}},
       E1,
       NATMapping::kSymmetric,
       Confidence::kHigh},
      {"unstable first server",
       {{"a:3478", {E1, "198.51.100.7:1500"}}, {"b:3478", {"198.51.100.7:2000"}}},
       E1,
       NATMapping::kUnknown,
       Confidence::kHigh},
      {"different IPs",
       {{"a:3478", {E1}}, {"b:3478", {"198.51.100.8:1000"}}},
       E1,
       NATMapping::kUnknown,
       Confidence::kHigh},
      {"foreign sees another IP",
       {{"a:3478", {E1}}, {"b:3478", {E1}}, {"f:19302", {"192.0.2.1:1000"}}},
       E1,
       NATMapping::kCone,
       Confidence::kLow},
      {"foreign other port only",
       {{"a:3478", {E1}}, {"b:3478", {E1}}, {"f:19302", {"198.51.100.7:9"}}},
       E1,
       NATMapping::kCone,
       Confidence::kHigh},
      {"foreign fallback", {{"f:19302", {"192.0.2.1:1000"}}}, "192.0.2.1:1000", NATMapping::kUnknown, Confidence::kLow},
      {"one domestic answer", {{"b:3478", {E1}}}, E1, NATMapping::kUnknown, Confidence::kHigh},
      {"nobody answers", {}, "", NATMapping::kUnknown, Confidence::kUnknown},
  };
  for (const auto& c : cases) {
    ScriptedProbe p{c.answers, {}, {}};
    auto r = Resolve(base::Context::Background(), FullSet(), p.Fn());
    if (std::string(c.endpoint).empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), "resolver: no usable STUN endpoint") << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->Endpoint.String(), c.endpoint) << c.name;
    EXPECT_EQ(r->Mapping, c.mapping) << c.name;
    EXPECT_EQ(r->Confidence, c.confidence) << c.name;
  }
}

// Ports 1000 and 2000 come from one address listed under two roles, so they do not show how the
// NAT treats a second destination.
TEST(ResolverTest, SameServerTwiceIsNotTwoDestinations) {
  ServerSet s{{{"a:3478", Role::kDomesticPrimary, 0, ""}, {"a:3478", Role::kDomesticSecondary, 1, ""}}};
  ScriptedProbe p{{{"a:3478", {"198.51.100.7:1000", "198.51.100.7:2000"}}}, {}, {}};
  auto r = Resolve(base::Context::Background(), s, p.Fn());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Mapping, NATMapping::kUnknown);
}

// Real exchanges with responders on four loopback addresses.
struct Responders {
  std::vector<std::unique_ptr<TestResponder>> r;
  Responders() {
    for (int i = 2; i <= 5; i++) {
      auto x = TestResponder::Start(fmt::format("127.0.0.{}:0", i));
      EXPECT_TRUE(x) << x.error().text();
      // A failed start leaves r shorter and shifts the later indexes, so the tests check for four
      // entries before they index it.
      if (x) r.push_back(std::move(*x));
    }
  }
};

Probe DiscoverProbe() {
  return [](const base::Context& ctx, const Server& s) -> base::Result<netx::AddrPort> {
    auto ep = DiscoverEndpoint(ctx, s.Addr, 0);
    if (!ep) return base::Fail(ep.error());
    return netx::AddrPort::Parse(*ep);
  };
}

TEST(ResolverTest, LoopbackResponders) {
  Responders rs;
  ASSERT_EQ(rs.r.size(), 4u);
  auto mapped = netx::AddrPort::MustParse("198.51.100.7:41641");
  // With a fixed mapped address the result does not depend on the local port, which can change
  // from one exchange to the next.
  for (auto& r : rs.r) r->SetMapped(mapped);
  ServerSet set{{{rs.r[0]->Address(), Role::kDomesticPrimary, 0, ""},
                 {rs.r[1]->Address(), Role::kDomesticSecondary, 1, ""},
                 {rs.r[2]->Address(), Role::kDomesticSecondary, 2, ""},
                 {rs.r[3]->Address(), Role::kForeignAux, 3, ""}}};
  auto cone = Resolve(base::Context::Background(), set, DiscoverProbe());
  ASSERT_TRUE(cone) << cone.error().text();
  EXPECT_EQ(cone->Endpoint, mapped);
  EXPECT_EQ(cone->Mapping, NATMapping::kCone);
  EXPECT_EQ(cone->Confidence, Confidence::kHigh);

  // The foreign server sees another address: low confidence.
  rs.r[3]->SetMapped(netx::AddrPort::MustParse("192.0.2.9:41641"));
  auto proxied = Resolve(base::Context::Background(), set, DiscoverProbe());
  ASSERT_TRUE(proxied);
  EXPECT_EQ(proxied->Endpoint, mapped);
  EXPECT_EQ(proxied->Confidence, Confidence::kLow);

  // Two destinations see two ports; the first sees its port again.
  rs.r[1]->SetMapped(netx::AddrPort::MustParse("198.51.100.7:50000"));
  // The domestic answers are now ports 41641, 50000 and 41641: one that differs from the first is
  // enough, even though the third agrees with it.
  auto sym = Resolve(base::Context::Background(), set, DiscoverProbe());
  ASSERT_TRUE(sym);
  EXPECT_EQ(sym->Mapping, NATMapping::kSymmetric);
}

TEST(ResolverTest, SilentFirstServerLeavesTimeForTheSecond) {
  Responders rs;
  ASSERT_EQ(rs.r.size(), 4u);
  rs.r[0]->IgnoreNext(1000);
  rs.r[1]->SetMapped(netx::AddrPort::MustParse("198.51.100.7:41641"));
  ServerSet set{
      {{rs.r[0]->Address(), Role::kDomesticPrimary, 0, ""}, {rs.r[1]->Address(), Role::kDomesticSecondary, 1, ""}}};
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(15));
  auto start = std::chrono::steady_clock::now();
  auto r = Resolve(ctx, set, DiscoverProbe());
  auto took = std::chrono::steady_clock::now() - start;
  // Comes before the assertions, because a failing ASSERT_TRUE returns from the test at once.
  cancel();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Endpoint.String(), "198.51.100.7:41641");
  // One silent probe costs up to the 5 s of kProbeTimeout, which leaves 1 s for the rest; a wait
  // that ran to the 15 s deadline would exceed the limit.
  EXPECT_LT(took, std::chrono::seconds(6));
}

}  // namespace
}  // namespace kavri::stun::resolver
