#include "internal/netx/lookup.h"

#include <netdb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/netx/socket.h"

namespace kavri::netx {
namespace {

using namespace std::chrono_literals;

// A lookup that answers from a fixed table.
LookupFunc Table(const std::vector<Addr>& addrs, int code = 0) {
  return [addrs, code](const std::string&, Family, std::vector<Addr>* out) {
    *out = addrs;
    return code;
  };
}

// Holds lookups until released; shared with the abandoned threads.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(LookupTest, LiteralsNeedNoLookup) {
  Resolver r([](const std::string&, Family, std::vector<Addr>*) -> int {
    ADD_FAILURE() << "a literal was looked up";
    return EAI_FAIL;
  });
  auto got = r.LookupIP(base::Context::Background(), "fe80::1%eth0");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at(0).String(), "fe80::1%eth0");
  auto ap = r.ResolveAddrPort(base::Context::Background(), "[::1]:53");
  ASSERT_TRUE(ap);
  EXPECT_EQ(ap->String(), "[::1]:53");
  auto wrong = r.LookupIP(base::Context::Background(), "::1", Family::kIPv4);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "lookup ::1: no such host");
}

TEST(LookupTest, NotFoundTexts) {
  struct Row {
    LookupFunc fn;
    Family family;
    const char* err;
    bool not_found;
  };
  const Row rows[] = {
      {Table({}, EAI_NONAME), Family::kAny, "lookup h.test: no such host", true},
      {Table({}, EAI_NODATA), Family::kAny, "lookup h.test: no such host", true},
      // Only the other family exists: the same text, so callers that skip
      // the log line on "no such host" stay quiet.
      {Table({Addr::MustParse("2001:db8::1")}), Family::kIPv4, "lookup h.test: no such host", true},
      {Table({Addr::MustParse("10.0.0.1")}), Family::kIPv6, "lookup h.test: no such host", true},
      {Table({}, EAI_AGAIN), Family::kAny, "lookup h.test: temporary failure in name resolution", false},
  };
  for (const Row& row : rows) {
    Resolver r(row.fn);
    auto got = r.LookupIP(base::Context::Background(), "h.test", row.family);
    ASSERT_FALSE(got) << row.err;
    EXPECT_EQ(got.error().text(), row.err);
    EXPECT_EQ(IsNotFound(got.error()), row.not_found) << row.err;
  }
}

TEST(LookupTest, FamilyFilterAndIPv4Preference) {
  Resolver r(Table({Addr::MustParse("2001:db8::1"), Addr::MustParse("10.0.0.1"), Addr::MustParse("10.0.0.2")}));
  auto v6 = r.LookupIP(base::Context::Background(), "h.test", Family::kIPv6);
  ASSERT_TRUE(v6);
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ(v6->at(0).String(), "2001:db8::1");
  auto ap = r.ResolveAddrPort(base::Context::Background(), "h.test:3478");
  ASSERT_TRUE(ap);
  EXPECT_EQ(ap->String(), "10.0.0.1:3478");

  Resolver only6(Table({Addr::MustParse("2001:db8::1")}));
  ap = only6.ResolveAddrPort(base::Context::Background(), "h.test:3478");
  ASSERT_TRUE(ap);
  EXPECT_EQ(ap->String(), "[2001:db8::1]:3478");
}

TEST(LookupTest, AHangingLookupIsAbandonedAtTheDeadline) {
  auto gate = std::make_shared<Gate>();
  Resolver r([gate](const std::string&, Family, std::vector<Addr>* out) {
    gate->entered++;
    std::unique_lock lk(gate->mu);
    gate->cv.wait(lk, [&] { return gate->open; });
    out->push_back(Addr::MustParse("10.0.0.1"));
    return 0;
  });
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 30ms);
  auto got = r.LookupIP(ctx, "slow.test");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "lookup slow.test: i/o timeout");
  EXPECT_TRUE(base::Is(got.error(), base::kErrDeadlineExceeded));

  // The resolver's own bound applies without a context deadline.
  got = r.LookupIP(base::Context::Background(), "slow.test", Family::kAny, 30ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "lookup slow.test: i/o timeout");

  // Canceled from another thread while waiting. How many calls the
  // abandoned lookups made depends on how far they got before their
  // deadline, so the canceller waits for one more than now.
  auto [cctx, ccancel] = base::Context::WithCancel(base::Context::Background());
  const int before = gate->entered.load();
  std::jthread canceller([&, c = ccancel] {
    while (gate->entered.load() <= before) std::this_thread::yield();
    c();
  });
  got = r.LookupIP(cctx, "slow.test");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "lookup slow.test: operation was canceled");
  EXPECT_TRUE(base::Is(got.error(), base::kErrCanceled));
  canceller.join();
  gate->Open();  // the abandoned lookups finish on their own and are dropped
  cancel();
}

TEST(LookupTest, SystemLookupOfLocalhost) {
  // localhost is answered from the hosts file; nothing leaves the host.
  auto got = DefaultResolver().LookupIP(base::Context::Background(), "localhost", Family::kIPv4, 5s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->at(0).String(), "127.0.0.1");

  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 5s);
  auto c = DialTCP(ctx, "localhost:" + std::to_string(LocalAddr(l->get())->port()));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(RemoteAddr(c->get())->String(), LocalAddr(l->get())->String());
  cancel();
}

}  // namespace
}  // namespace kavri::netx
