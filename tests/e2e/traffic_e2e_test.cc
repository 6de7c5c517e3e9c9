// Traffic over the overlay: every pair pings both ways, and 100 MB sent
// over TCP arrive intact.
#include <gtest/gtest.h>

#include "tests/e2e/mesh.h"

namespace kavri::e2e {
namespace {

TEST(TrafficE2eTest, DISABLED_EveryPairPingsAndABulkTransferArrivesIntact) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  ASSERT_NO_FATAL_FAILURE(m.StartThree());
  for (const auto& h : m.hosts) {
    for (const auto& o : m.hosts) {
      if (o == h) continue;
      ASSERT_TRUE(m.Reaches(*h, o->overlay)) << h->hostname << " -> " << o->hostname << "\n"
                                             << m.Kavri(*h, {"peers"}).output << m.Log(*h);
    }
  }

  // 100 MB of random data from a to b; b keeps its checksum of what came.
  const Host& a = *m.hosts[0];
  const Host& b = *m.hosts[1];
  const std::string want = a.dir + "/sent.sha";
  const std::string got = b.dir + "/received.sha";
  auto sink = m.Exec(b, {"sh", "-c",
                         "(timeout 60 nc -l -p 5001 -q 1 | sha256sum > " + got + ") >/dev/null 2>&1 & echo started"});
  ASSERT_TRUE(sink.ok()) << sink.output;
  ASSERT_TRUE(Eventually([&] { return m.Exec(b, {"sh", "-c", "ss -ltn | grep -q ':5001 '"}).ok(); }, 10s));
  auto send = m.Exec(a,
                     {"sh", "-c",
                      "head -c 104857600 /dev/urandom | tee >(sha256sum > " + want + ") | timeout 60 nc -q 1 " +
                          b.overlay + " 5001"},
                     90s);
  ASSERT_TRUE(send.ok()) << send.output;
  std::string wantSum, gotSum;
  ASSERT_TRUE(Eventually([&] {
    wantSum = m.Exec(a, {"cat", want}).output;
    gotSum = m.Exec(b, {"cat", got}).output;
    return !gotSum.empty() && !wantSum.empty();
  }));
  EXPECT_EQ(gotSum.substr(0, 64), wantSum.substr(0, 64));
}

}  // namespace
}  // namespace kavri::e2e
