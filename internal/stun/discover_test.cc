/*
 * Runs endpoint discovery against a local responder whose behaviour each test sets before the
 * call: the address it reports, extra datagrams, a missing address or silence. The results are
 * compared as text, and errors by their prefix, which names the step that failed.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "internal/base/clock.h"
#include "internal/stun/stun.h"
#include "internal/stun/test_responder.h"

namespace kavri::stun {
namespace {

using std::chrono::milliseconds;

// ASSERT cannot be used in a function that returns a value, so a failure is noted with EXPECT and
// the null result stops the caller at its own ASSERT_TRUE.
std::unique_ptr<TestResponder> StartResponder() {
  auto r = TestResponder::Start();
  EXPECT_TRUE(r) << r.error().text();
  return r ? std::move(*r) : nullptr;
}

// The reported address need not be of the family the exchange runs over: the IPv6 one must come
// back in brackets.
TEST(StunDiscoverTest, MappedAddressTexts) {
  struct Case {
    const char* mapped;
    const char* want;
  };
  for (const Case& c :
       {Case{"203.0.113.7:51820", "203.0.113.7:51820"}, Case{"[2001:db8::5]:51820", "[2001:db8::5]:51820"}}) {
    auto r = StartResponder();
    ASSERT_TRUE(r);
    r->SetMapped(netx::AddrPort::MustParse(c.mapped));
    auto got = DiscoverEndpoint(base::Context::Background(), r->Address(), 0);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(StunDiscoverTest, SenderAddressAndLocalPort) {
  auto r = StartResponder();
  ASSERT_TRUE(r);
  // Port 0 gets a free port from the kernel. The socket is closed again below so that discovery
  // can bind the same number, which must then show up in the answer.
  auto probe = netx::ListenUDP("0.0.0.0:0");
  ASSERT_TRUE(probe);
  auto local = netx::LocalAddr(probe->get());
  ASSERT_TRUE(local);
  int port = local->port();
  probe->reset();
  auto got = DiscoverEndpoint(base::Context::Background(), r->Address(), port);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "127.0.0.1:" + std::to_string(port));
}

TEST(StunDiscoverTest, StrayDatagramsDoNotEndTheExchange) {
  auto r = StartResponder();
  ASSERT_TRUE(r);
  r->SendJunk(true);
  r->SendDecoys(true);
  r->SetMapped(netx::AddrPort::MustParse("203.0.113.7:51820"));
  auto got = DiscoverEndpoint(base::Context::Background(), r->Address(), 0);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "203.0.113.7:51820");
}

TEST(StunDiscoverTest, Failures) {
  auto r = StartResponder();
  ASSERT_TRUE(r);
  r->OmitAddress(true);
  auto noAddr = DiscoverEndpoint(base::Context::Background(), r->Address(), 0);
  ASSERT_FALSE(noAddr);
  EXPECT_TRUE(noAddr.error().text().starts_with("XOR-MAPPED-ADDRESS: ")) << noAddr.error().text();

  // Names under .invalid are reserved and do not resolve. Only the prefix is compared, as the rest
  // depends on the resolver.
  auto bad = DiscoverEndpoint(base::Context::Background(), "no-such-host.invalid:3478", 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("resolve \"no-such-host.invalid:3478\": ")) << bad.error().text();

  // The port is held: the bind fails.
  auto held = netx::ListenUDP("0.0.0.0:0");
  ASSERT_TRUE(held);
  auto heldPort = netx::LocalAddr(held->get());
  ASSERT_TRUE(heldPort);
  auto busy = DiscoverEndpoint(base::Context::Background(), r->Address(), heldPort->port());
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().text().starts_with("listen udp: ")) << busy.error().text();
}

TEST(StunDiscoverTest, SilentServerEndsAtTheContextDeadline) {
  auto r = StartResponder();
  ASSERT_TRUE(r);
  // Far more than the single request expected, so that even resends would stay unanswered and show
  // up in the count at the end.
  r->IgnoreNext(100);
  // Taken before the deadline is set, so the deadline lies at least 300 ms on.
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), milliseconds(300));
  auto got = DiscoverEndpoint(ctx, r->Address(), 0);
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("read response: ")) << got.error().text();
  // Leaves 10 ms of slack below the 300 ms timeout.
  EXPECT_GE(took, milliseconds(290));
  EXPECT_LT(took, std::chrono::seconds(4));  // not the 5 s default
  EXPECT_EQ(r->RequestTimes().size(), 1u);   // one request, no resends
}

}  // namespace
}  // namespace kavri::stun
