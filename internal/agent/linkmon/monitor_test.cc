/*
 * Checks the monitor from its parts up to the whole. The parsers, Diff, carryForward and the
 * address filter run on texts and hand-made fingerprints, and the sleep detector on a clock the
 * test moves. The gate then runs with an injected clock and fingerprint, and finally the complete
 * monitor runs in a network namespace that the tests change with the "ip" command. That last group
 * needs the rights to create namespaces and takes real time, because each step waits for the
 * debounce to pass. Its steps build on each other: each event moves the baseline for the next
 * comparison.
 */
#include "internal/agent/linkmon/monitor.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <atomic>
#include <sstream>

#include "internal/base/logger.h"
#include "internal/base/netns_testutil.h"

namespace kavri::agent::linkmon {
namespace {

using namespace std::chrono_literals;
using base::testutil::RunCmd;

TEST(LinkmonParseTest, ProcNetRoute) {
  const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    const char* name;
    std::string body;
    std::pair<std::string, std::string> want;
  };
  // Gateways are little-endian, so 0102A8C0 is 192.168.2.1. The malformed gateways fail for
  // different reasons: "0x0101A8C0" and "101A8C0" have the wrong length, while "+101A8C0" has the
  // right eight characters and only the digit check turns it away. In "bad metric is 0" the
  // unreadable metric beats 100.
  const Case cases[] = {
      {"one", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", {"192.168.1.1", "eth0"}},
      {"lower metric wins",
       "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
       {"192.168.2.1", "wlan0"}},
      {"equal metrics keep the first",
       "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       {"192.168.1.1", "eth0"}},
      {"not up", "eth0\t00000000\t0101A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", {}},
      {"not default", "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", {}},
      {"bad flags", "eth0\t00000000\t0101A8C0\tzz\t0\t0\t100\t00000000\t0\t0\t0\n", {}},
      {"gateway with 0x", "eth0\t00000000\t0x0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", {}},
      {"gateway too short", "eth0\t00000000\t101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", {}},
      {"gateway with sign", "eth0\t00000000\t+101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", {}},
      {"short line", "eth0\t00000000\t0101A8C0\t0003\n", {}},
      {"bad metric is 0",
       "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "wlan0\t00000000\t0102A8C0\t0003\t0\t0\tx\t00000000\t0\t0\t0\n",
       {"192.168.2.1", "wlan0"}},
  };
  for (const auto& c : cases) {
    std::istringstream in(header + c.body);
    EXPECT_EQ(parseProcNetRoute(in), c.want) << c.name;
  }
  // No route at all must give two empty texts, the same as a table whose routes were all rejected.
  std::istringstream onlyHeader(header);
  EXPECT_EQ(parseProcNetRoute(onlyHeader), (std::pair<std::string, std::string>{}));
}

TEST(LinkmonParseTest, ProcNetIPv6Route) {
  const std::string zero32(32, '0');
  const std::string gw = "fe800000000000000000000000000001";
  // One line in the kernel's column order: destination, its prefix length, source, its prefix
  // length, next hop, metric, reference count, use count, flags, device. Only the columns the
  // parser reads are parameters.
  auto line = [&](const std::string& plen, const std::string& g, const std::string& metric, const std::string& flags,
                  const std::string& dev) {
    return zero32 + " " + plen + " " + zero32 + " 00 " + g + " " + metric + " 00000001 00000000 " + flags + " " + dev +
           "\n";
  };
  struct Case {
    const char* name;
    std::string body;
    std::pair<std::string, std::string> want;
  };
  // The numbers are hexadecimal: metric 00000100 is 256 and beats 00000400, which is 1024, and
  // prefix length 40 is 64. "gateway with 0x" replaces the first two digits, so the text keeps its
  // 32 characters and only the digit check can reject it.
  const Case cases[] = {
      {"one", line("00", gw, "00000400", "00000003", "eth0"), {"fe80::1", "eth0"}},
      {"lower metric wins",
       line("00", gw, "00000400", "00000003", "eth0") + line("00", gw, "00000100", "00000003", "wlan0"),
       {"fe80::1", "wlan0"}},
      {"cache entry", line("00", gw, "00000400", "01000003", "eth0"), {}},
      {"not up", line("00", gw, "00000400", "00000002", "eth0"), {}},
      // As the kernel lists "unreachable default": the up flag is clear.
      {"unreachable default", line("00", zero32, "ffffffff", "00200200", "lo"), {}},
      {"prefix length", line("40", gw, "00000400", "00000003", "eth0"), {}},
      {"gateway too short", line("00", gw.substr(1), "00000400", "00000003", "eth0"), {}},
      {"gateway with 0x", line("00", "0x" + gw.substr(2), "00000400", "00000003", "eth0"), {}},
  };
  for (const auto& c : cases) {
    // There is no header to put in front: the parser takes the first line as a route.
    std::istringstream in(c.body);
    EXPECT_EQ(parseProcNetIPv6Route(in), c.want) << c.name;
  }
}

// Keeps the interfaces in the order given. Fingerprints are normally sorted by name, but Diff
// sorts the names itself, and the "two down" case relies on that by listing eth2 first.
std::shared_ptr<const Fingerprint> FP(std::vector<IfaceFP> ifaces, RouteFP d4 = {}, RouteFP d6 = {}) {
  auto f = std::make_shared<Fingerprint>();
  f->Ifaces = std::move(ifaces);
  f->Default4 = std::move(d4);
  f->Default6 = std::move(d6);
  return f;
}
IfaceFP Up(std::string name, std::vector<std::string> addrs = {}) {
  return {std::move(name), true, true, std::move(addrs), false};
}
// Up but not running. Diff asks for both flags, so this counts as down.
IfaceFP Down(std::string name) { return {std::move(name), true, false, {}, false}; }
// Has the same flags as Up, so a comparison between the two can differ only in the addresses.
IfaceFP Unknown(std::string name) { return {std::move(name), true, true, {}, true}; }

TEST(LinkmonDiffTest, Table) {
  struct Case {
    const char* name;
    std::shared_ptr<const Fingerprint> prev, next;
    std::pair<std::string, std::string> want;
  };
  const RouteFP gw1{"10.0.0.1", "eth0"}, gw2{"10.9.0.254", "dummy0"};
  const RouteFP v6a{"fe80::1", "eth0"}, v6b{"fe80::2", "eth0"};
  // Several cases hold more than one change to pin down the ranking. In "route beats interfaces"
  // eth0 also vanishes, yet the route is reported; in "new iface up with addresses" iface-up (3)
  // beats addr-add (1). A missing route prints as a bare "@", because its gateway and interface
  // are both empty.
  const Case cases[] = {
      {"same", FP({Up("eth0", {"10.0.0.2/24"})}, gw1), FP({Up("eth0", {"10.0.0.2/24"})}, gw1), {}},
      {"absent", nullptr, FP({}), {}},
      {"default4", FP({}, gw1), FP({}, gw2), {"default-route", "default4 10.0.0.1@eth0 -> 10.9.0.254@dummy0"}},
      {"no default then one", FP({}), FP({}, gw2), {"default-route", "default4 @ -> 10.9.0.254@dummy0"}},
      {"default6", FP({}, gw1, v6a), FP({}, gw1, v6b), {"default-route", "default6 fe80::1@eth0 -> fe80::2@eth0"}},
      {"both families: default4",
       FP({}, gw1, v6a),
       FP({}, gw2, v6b),
       {"default-route", "default4 10.0.0.1@eth0 -> 10.9.0.254@dummy0"}},
      {"route beats interfaces",
       FP({Up("eth0")}, gw1),
       FP({}, gw2),
       {"default-route", "default4 10.0.0.1@eth0 -> 10.9.0.254@dummy0"}},
      {"new iface up with addresses", FP({}), FP({Up("eth1", {"10.1.0.2/24"})}), {"iface-up", "eth1"}},
      {"new iface not running", FP({}), FP({Down("eth1")}), {}},
      {"new iface down with address",
       FP({}),
       FP({{"eth1", true, false, {"10.1.0.2/24"}, false}}),
       {"addr-add", "eth1 10.1.0.2/24"}},
      {"down beats addr",
       FP({Up("eth1"), Up("wlan0")}),
       FP({Down("eth1"), Up("wlan0", {"10.2.0.2/24"})}),
       {"iface-down", "eth1"}},
      {"two down: lower name", FP({Up("eth2"), Up("eth1")}), FP({Down("eth2"), Down("eth1")}), {"iface-down", "eth1"}},
      {"vanished", FP({Up("eth1")}), FP({}), {"iface-down", "eth1"}},
      {"became running", FP({Down("eth1")}), FP({Up("eth1", {"10.1.0.2/24"})}), {"iface-up", "eth1"}},
      {"addr del beats add",
       FP({Up("eth0", {"10.0.0.2/24"})}),
       FP({Up("eth0", {"10.0.0.3/24"})}),
       {"addr-del", "eth0 10.0.0.2/24"}},
      {"addr add",
       FP({Up("eth0", {"10.0.0.2/24"})}),
       FP({Up("eth0", {"10.0.0.2/24", "10.0.0.3/24"})}),
       {"addr-add", "eth0 10.0.0.3/24"}},
      {"unknown addresses compare flags only", FP({Up("eth0", {"10.0.0.2/24"})}), FP({Unknown("eth0")}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Fingerprint::Diff(c.prev, c.next), c.want) << c.name;
}

TEST(LinkmonDiffTest, CarryForward) {
  // The three interfaces of next cover the three outcomes: eth0 is unknown with known previous
  // addresses, eth1 is known on both sides, and eth2 is unknown with no previous entry.
  auto prev = FP({Up("eth0", {"10.0.0.2/24"}), Up("eth1", {"10.1.0.2/24"})});
  auto next = FP({Unknown("eth0"), Up("eth1", {"10.1.0.3/24"}), Unknown("eth2")});
  auto got = Fingerprint::carryForward(next, prev);
  // Pointers are compared: eth0 needed a carry, so the result must be a new object.
  ASSERT_NE(got, next);
  EXPECT_EQ(got->Ifaces[0].Addrs, (std::vector<std::string>{"10.0.0.2/24"}));
  EXPECT_FALSE(got->Ifaces[0].AddrsUnknown);
  EXPECT_EQ(got->Ifaces[1].Addrs, (std::vector<std::string>{"10.1.0.3/24"}));
  // Nothing could be carried for eth2, so it must stay unknown and not turn into a known empty
  // list.
  EXPECT_TRUE(got->Ifaces[2].AddrsUnknown);
  EXPECT_TRUE(next->Ifaces[0].AddrsUnknown);  // next itself untouched
  auto same = FP({Up("eth0")});
  // Equality of shared pointers means the same object, so these two lines also show that no copy
  // was made.
  EXPECT_EQ(Fingerprint::carryForward(same, prev), same);
  EXPECT_EQ(Fingerprint::carryForward(same, nullptr), same);
}

TEST(LinkmonFingerprintTest, SkipsAndFilters) {
  std::vector<SysIface> ifs = {{"wlan0", IFF_UP | IFF_RUNNING},
                               {"lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING},
                               {"docker0", IFF_UP},
                               {"veth12ab", IFF_UP},
                               {"wg0", IFF_UP},
                               {"tun0", IFF_UP},
                               {"kavri-sdns", IFF_UP},
                               {"Docker0", IFF_UP},
                               {"eth0", IFF_UP},
                               {"eth1", IFF_UP}};
  auto fps = buildIfaceFPs(ifs, [](const SysIface& i) -> base::Result<std::vector<std::string>> {
    if (i.Name == "eth1") return base::Failf("no addresses");
    return std::vector<std::string>{"fe80::1/64",     "10.0.0.9/24",    "127.0.0.2/8",
                                    "169.254.1.1/16", "2001:db8::5/64", "10.0.0.8"};
  });
  std::vector<std::string> names;
  names.reserve(fps.size());
  for (const auto& f : fps) names.push_back(f.Name);
  // The order is by byte value, which puts the upper-case "Docker0" first. The indexes below
  // follow it: 1 is eth0, 2 is eth1, 3 is wlan0.
  EXPECT_EQ(names, (std::vector<std::string>{"Docker0", "eth0", "eth1", "wlan0"}));
  EXPECT_EQ(fps[1].Addrs, (std::vector<std::string>{"10.0.0.9/24", "2001:db8::5/64"}));
  EXPECT_FALSE(fps[1].Running);
  EXPECT_TRUE(fps[2].AddrsUnknown);
  EXPECT_TRUE(fps[3].Up && fps[3].Running);
}

TEST(LinkmonSleepTest, Observe) {
  struct Step {
    base::Duration wall, mono;  // advance before the call
    bool slept;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The first step of each case only gives the detector its starting point. Sleep is expected when
  // the wall clock gains more than 5 s on the monotonic one (7 s against 1 s) or when the
  // monotonic gap itself exceeds 60 s. Both limits are exclusive, and a wall clock set back is no
  // sleep.
  const Case cases[] = {
      {"first call", {{0s, 0s, false}}},
      {"wall ran ahead 6 s", {{0s, 0s, false}, {7s, 1s, true}}},
      {"wall 6 s, monotonic 1 s: exactly the threshold", {{0s, 0s, false}, {6s, 1s, false}}},
      {"wall ahead by exactly 5 s", {{0s, 0s, false}, {5s, 0s, false}}},
      {"monotonic gap 61 s", {{0s, 0s, false}, {61s, 61s, true}}},
      {"monotonic gap 60 s", {{0s, 0s, false}, {60s, 60s, false}}},
      {"clock set back", {{0s, 0s, false}, {-3600s, 1s, false}}},
  };
  for (const auto& c : cases) {
    base::Time wall = base::Time::Now();
    base::Duration mono{};
    // The lambda reads wall and mono by reference, so moving the variables moves the detector's
    // clock without any real waiting.
    SleepDetector d(5s, [&] { return std::pair<base::Time, base::Duration>(wall, mono); });
    for (size_t i = 0; i < c.steps.size(); i++) {
      wall = wall.Add(c.steps[i].wall);
      mono += c.steps[i].mono;
      EXPECT_EQ(d.Observe().slept, c.steps[i].slept) << c.name << " step " << i;
    }
  }
}

TEST(LinkmonGateTest, WakeIsSentWhateverTheFingerprintShows) {
  // The clock jumps 10 s of wall time in one tick, once.
  std::atomic<int> calls{0};
  const base::Time start = base::Time::Now();
  Options o;
  // Call n reports n seconds of monotonic time. The wall clock agrees up to call 2 (2 s) and reads
  // 13 s at call 3: it gains 11 s against 1 s, well over the 5 s threshold. From then on both
  // advance by 1 s per call, so there is a single wake.
  o.clock = [&] {
    int n = calls++;
    return std::pair<base::Time, base::Duration>(
        start.Add(n >= 3 ? 10s + std::chrono::seconds(n) : std::chrono::seconds(n)), std::chrono::seconds(n));
  };
  std::atomic<int> fps{0};
  // The fingerprint is the same each time, so a comparison would find nothing and the event can
  // only come from the wake branch.
  o.fp = [&]() -> base::Result<std::shared_ptr<const Fingerprint>> {
    fps++;
    return FP({Up("eth0", {"10.0.0.2/24"})});
  };
  o.debounce = 200ms;
  auto m = New(o);
  ASSERT_TRUE(m) << m.error().text();
  auto ev = (*m)->Events().RecvFor(base::Context::Background(), 10s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (Event{"wake", ""}));
  EXPECT_TRUE((*m)->Close());
  // Closed: the channel ends once drained.
  while ((*m)->Events().TryRecv()) {
  }
  EXPECT_TRUE((*m)->Events().Ended());
}

// ---- the monitor in a namespace of its own ----

struct Netns {
  // The process id keeps test processes that run at the same time from using the same namespace
  // name.
  std::string name = "kvlm" + std::to_string(getpid());
  Netns() { EXPECT_TRUE(RunCmd({"ip", "netns", "add", name}).ok()); }
  ~Netns() { RunCmd({"ip", "netns", "del", name}); }
  // A link that comes up running: one end of a veth pair whose other end
  // ("veth" prefix, never fingerprinted) is up too. This host has no dummy
  // links.
  void AddLink(const std::string& name) {
    // The counter gives each pair its own peer name (vethp1, vethp2). The parameter is the link's
    // name and hides the member holding the namespace's name, which Ip uses.
    const std::string peer = "vethp" + std::to_string(++links);
    Ip({"link", "add", name, "type", "veth", "peer", "name", peer});
    Ip({"link", "set", peer, "up"});
  }
  int links = 0;
  void Ip(std::vector<std::string> args) {
    // "-n" makes the command act inside the namespace, whatever namespace the calling thread is
    // in.
    args.insert(args.begin(), {"ip", "-n", name});
    auto r = RunCmd(args);
    EXPECT_TRUE(r.ok()) << r.output;
  }
};

// Collects events until none arrives in time. wait applies to the first one; after each event a
// further 3 s are allowed, longer than the 2 s debounce, so that an unwanted second event would be
// seen too.
std::vector<Event> Drain(Monitor& m, base::Duration wait) {
  std::vector<Event> out;
  for (;;) {
    auto ev = m.Events().RecvFor(base::Context::Background(), wait);
    if (!ev) return out;
    out.push_back(*ev);
    wait = 3s;
  }
}

TEST(LinkmonRootTest, EventsInANamespace) {
  Netns ns;
  base::testutil::InNetns(ns.name, [&] {
    base::LogCapture logs;
    // Created inside the callback so that the socket belongs to the namespace. The gate thread
    // inherits it from the thread that starts it, and reads its routes through
    // /proc/thread-self/net.
    auto m = New();
    ASSERT_TRUE(m) << m.error().text();
    auto& mon = **m;
    ns.AddLink("dummy0");
    ns.Ip({"link", "set", "dummy0", "up"});
    // Creating the link and setting it up fall into one burst, so one event covers both. The
    // link-local IPv6 address the link may get is filtered out and adds nothing.
    EXPECT_EQ(Drain(mon, 5s), (std::vector<Event>{{"iface-up", "dummy0"}}));

    ns.Ip({"addr", "add", "10.9.0.1/24", "dev", "dummy0"});
    EXPECT_EQ(Drain(mon, 5s), (std::vector<Event>{{"addr-add", "dummy0 10.9.0.1/24"}}));

    ns.Ip({"route", "replace", "default", "via", "10.9.0.254"});
    EXPECT_EQ(Drain(mon, 5s), (std::vector<Event>{{"default-route", "default4 @ -> 10.9.0.254@dummy0"}}));

    // An exit node's IPv6 block is no default route.
    ns.Ip({"-6", "route", "add", "unreachable", "default"});
    // The route does cause a notification, but its up flag is clear, so the parser skips it and
    // the fingerprint stays the same.
    EXPECT_EQ(Drain(mon, 4s), (std::vector<Event>{}));

    // Ten changes 0.5 s apart: one event once they settle.
    for (int i = 0; i < 10; i++) {
      ns.Ip({"addr", "add", "10.9." + std::to_string(i + 1) + ".1/24", "dev", "dummy0"});
      std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(Drain(mon, 5s).size(), 1u);

    // Links that never move peer paths.
    for (const char* name : {"docker0", "wg0", "tun0", "kavri-sdns"}) {
      ns.AddLink(name);
      ns.Ip({"link", "set", name, "up"});
      ns.Ip({"addr", "add", "10.77.0.1/24", "dev", name});
      ns.Ip({"link", "del", name});
    }
    EXPECT_EQ(Drain(mon, 4s), (std::vector<Event>{}));
    // Settled bursts that changed nothing are logged once per window.
    EXPECT_TRUE(logs.Contains("linkmon: ignored 1 event (netlink): network fingerprint unchanged"));

    EXPECT_TRUE(mon.Close());
    // The second call does no work and returns the stored result of the first.
    EXPECT_TRUE(mon.Close());
    EXPECT_TRUE(mon.Events().Closed());
  });
}

TEST(LinkmonRootTest, FailingFingerprintPassesTheTriggerThrough) {
  Netns ns;
  base::testutil::InNetns(ns.name, [&] {
    base::LogCapture logs;
    // Atomic because the test changes it while the gate thread reads it.
    std::atomic<bool> failing{true};
    Options o;
    o.fp = [&]() -> base::Result<std::shared_ptr<const Fingerprint>> {
      if (failing) return base::Failf("no interfaces");
      return defaultFingerprint();
    };
    auto m = New(o);
    ASSERT_TRUE(m) << m.error().text();
    // The link's creation is the trigger. The fingerprint failed at the gate's start and fails
    // again now, so there is nothing to compare and the kind itself becomes the cause.
    ns.AddLink("dummy1");
    auto ev = (*m)->Events().RecvFor(base::Context::Background(), 10s);
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, (Event{"netlink", ""}));
    EXPECT_TRUE(logs.Contains("linkmon: fingerprint unavailable (no interfaces), passing netlink event through"));

    // The next good fingerprint becomes the baseline without an event; a
    // later change is compared against it.
    failing = false;
    ns.Ip({"link", "set", "dummy1", "up"});
    ev = (*m)->Events().RecvFor(base::Context::Background(), 10s);
    ASSERT_TRUE(ev);
    // This event is still a plain "netlink", because no earlier fingerprint exists to compare
    // with. The one read for this burst becomes the baseline once the event is queued.
    EXPECT_EQ(*ev, (Event{"netlink", ""}));
    EXPECT_TRUE(logs.Contains("linkmon: no baseline fingerprint yet, passing netlink event through"));
    ns.Ip({"addr", "add", "10.8.0.1/24", "dev", "dummy1"});
    ev = (*m)->Events().RecvFor(base::Context::Background(), 10s);
    ASSERT_TRUE(ev);
    // The baseline already holds dummy1 as up, so the address is the only difference left, and a
    // real cause replaces the passed-through kind.
    EXPECT_EQ(*ev, (Event{"addr-add", "dummy1 10.8.0.1/24"}));
    EXPECT_TRUE((*m)->Close());
  });
}

}  // namespace
}  // namespace kavri::agent::linkmon
