#include "internal/agent/diag/diag.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/stun/test_responder.h"
#include "internal/wg/mock.h"

namespace kavri::agent::diag {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("kavri-diag-" + std::to_string(getpid()) + "-" + std::to_string(next_++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return (path_ / name).string();
  }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
  static inline int next_ = 0;
};

TEST(TrimToTailTest, KeepsWholeLinesInsideMax) {
  struct Case {
    std::string text;
    int64_t max;
    std::string want;
  } cases[] = {
      {"aaa\nbbb\nccc", 27, "...[truncated head]\nccc"},  // tail "bbb\nccc" starts a line after the cut
      {"aaa\nbbb\nccc", 24, "...[truncated head]\nccc"},
      {"abcdef", 10, "...[truncated head]\n"},  // negative keep
      {"x\n", 22, "...[truncated head]\nx\n"},  // the only newline is the last byte
  };
  for (const auto& c : cases) {
    std::string got = trimToTail(c.text, c.max);
    EXPECT_EQ(got, c.want) << c.text << " " << c.max;
    if (c.max >= 20) {
      EXPECT_LE(static_cast<int64_t>(got.size()), c.max);
    }
  }
}

TEST(RunTest, UnknownActionAndCapAtAByte) {
  Deps deps;
  auto r = diag::Run(base::Context::Background(), "x", "", deps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "diag: unknown action \"x\"");

  auto none = diag::Run(base::Context::Background(), "wg_peers", "", deps);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "wg_peers: no tunnel");

  // A peer table far over 256 KiB keeps exactly its first 262,144 bytes.
  auto mock = std::make_shared<wg::Mock>();
  std::vector<wg::Peer> peers;
  for (int i = 0; i < 2500; ++i) {
    wg::Peer p;
    p.PublicKey = fmt::format("{:044d}", i);
    peers.push_back(p);
  }
  ASSERT_TRUE(mock->Start());
  ASSERT_TRUE(mock->SetPeers(peers));
  deps.Tun = mock;
  auto out = diag::Run(base::Context::Background(), "wg_peers", "", deps);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->size(), 262144u + std::string_view("\n...[truncated]").size());
  EXPECT_TRUE(out->ends_with("\n...[truncated]"));
  EXPECT_TRUE(out->starts_with("PEER "));
  EXPECT_NE(out->find("00000000000000000000000000000000000000000001   none     "), std::string::npos);
  EXPECT_NE(out->find(" never "), std::string::npos);
}

TEST(HostNetTest, ListsLoopbackWithFlagsAndPrefix) {
  auto out = collectHostNet();
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_THAT(*out, StartsWith("hostname="));
  EXPECT_THAT(*out, HasSubstr("lo           flags=up|loopback|running addrs=[127.0.0.1/8"));
}

const std::string kKey = "aGVsbG8gd29ybGQgdGhpcyBpcyBhIDMyIGJ5dGUga2U=";  // 44 bytes

TEST(RedactKeysTest, Table) {
  ASSERT_EQ(kKey.size(), 44u);
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"peer " + kKey + " up", "peer [redacted-key] up"},
      {"  a \t b  ", "a b"},
      {"", ""},
      {" \t ", ""},
      {"plain words stay as they are", "plain words stay as they are"},
      {"a  " + kKey + "\tb ", "a [redacted-key] b"},
      {kKey + " " + kKey, "[redacted-key] [redacted-key]"},
      {"x\r\ry key=" + kKey + "  tail ", "x y key=[redacted-key] tail"},
      {"key=" + kKey, "key=[redacted-key]"},
      {"\"" + kKey + "\",", "\"[redacted-key]\","},
      {"Authorization: Bearer eyJhbGciOiJI.eyJzdWIiOiIx.sig-_x rest", "Authorization: Bearer [redacted-key] rest"},
      {"auth kvauth_abc123,def x", "auth [redacted-key] x"},
      {std::string(42, 'a') + "=", std::string(42, 'a') + "="},              // 43 bytes stays
      {std::string(44, 'a') + "=", std::string(44, 'a') + "="},              // 45 bytes stays
      {"x" + std::string(43, 'a') + "=", "x" + std::string(43, 'a') + "="},  // touching another base64 byte
  };
  for (const auto& c : cases) EXPECT_EQ(redactKeys(c.in), c.want) << c.in;
}

std::string stampLine(int minute, const std::string& text) {
  return fmt::format("2026/03/07 09:{:02d}:00 {}", minute, text);
}

TEST(LogTailTest, LineTailRedactsAndErrors) {
  Deps deps;
  auto none = collectLogTail(base::Context::Background(), "", deps);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "agent_log_tail: no log file configured");

  TempDir dir;
  std::string text;
  for (int i = 0; i < 300; ++i) text += fmt::format("line {}\n", i);
  text += "peer " + kKey + " key=" + kKey + " Bearer eyJa.eyJb.c auth=kvauth_secret\n";
  deps.LogFile = dir.Write("agent.log", text);
  auto out = collectLogTail(base::Context::Background(), "", deps);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_THAT(*out, StartsWith("line 101\n"));
  EXPECT_THAT(*out,
              EndsWith("line 299\npeer [redacted-key] key=[redacted-key] Bearer [redacted-key] auth=[redacted-key]"));
  EXPECT_EQ(std::count(out->begin(), out->end(), '\n'), 199);

  auto many = collectLogTail(base::Context::Background(), R"({"lines":5000})", deps);
  ASSERT_TRUE(many);
  EXPECT_EQ(std::count(many->begin(), many->end(), '\n'), 300);  // all 301 lines, under the 2000 cap
}

TEST(LogTailTest, TimeWindowReadsArchivesFirst) {
  for (std::string live : {"agent.log", "agent.txt"}) {
    TempDir dir;
    std::string ext = live.substr(live.find('.'));
    std::string old = "agent-2026-03-07T09-00-00.000" + ext;
    dir.Write(old, stampLine(1, "archived one") + "\n  continuation\n" + stampLine(2, "archived two") + "\n");
    dir.Write("unrelated-2026-03-07T09-00-00.000" + ext, stampLine(0, "not ours") + "\n");
    std::string body;
    for (int i = 10; i < 50; ++i) body += stampLine(i, "live") + "\n";
    Deps deps;
    deps.LogFile = dir.Write(live, body);
    auto out = collectLogTail(base::Context::Background(), R"({"max_bytes":1000})", deps);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_THAT(*out, StartsWith(stampLine(1, "archived one") + "\n" + stampLine(2, "archived two") + "\n" +
                                 stampLine(10, "live") + "\n"))
        << live;
    EXPECT_LE(out->size(), 1000u);
    EXPECT_GT(out->size(), 1000u - 30);
    EXPECT_THAT(*out, Not(HasSubstr("continuation")));
    EXPECT_THAT(*out, Not(HasSubstr("not ours")));

    // A window from 09:45 local time holds only the live lines after it.
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 9;
    tm.tm_min = 45;
    tm.tm_isdst = -1;
    std::string from = base::Time::Unix(std::mktime(&tm)).RFC3339();
    auto win = collectLogTail(base::Context::Background(), R"({"from":")" + from + R"("})", deps);
    ASSERT_TRUE(win) << win.error().text();
    EXPECT_THAT(*win, StartsWith(stampLine(45, "live") + "\n"));
    EXPECT_EQ(std::count(win->begin(), win->end(), '\n'), 5);
  }
}

struct Responders {
  std::vector<std::unique_ptr<stun::TestResponder>> rs;
  Deps deps;
  explicit Responders(int n) {
    for (int i = 0; i < n; ++i) {
      auto r = stun::TestResponder::Start();
      if (!r) ADD_FAILURE() << r.error().text();
      if (!r) return;
      deps.StunServers.push_back((*r)->Address());
      rs.push_back(std::move(*r));
    }
  }
};

size_t countOf(const std::string& s, const std::string& w) {
  size_t n = 0;
  for (size_t p = s.find(w); p != std::string::npos; p = s.find(w, p + 1)) ++n;
  return n;
}

TEST(NATTypeTest, VerdictsFromLoopbackResponders) {
  {
    Responders r(3);
    auto same = collectNATType(base::Context::Background(), r.deps);
    ASSERT_TRUE(same);
    EXPECT_EQ(countOf(*same, "-> mapped 127.0.0.1:"), 3u);
    EXPECT_THAT(*same, EndsWith("VERDICT: endpoint-INDEPENDENT mapping (CONE)\n"));

    r.rs[1]->SetMapped(netx::AddrPort::MustParse("198.18.0.9:4242"));
    auto sym = collectNATType(base::Context::Background(), r.deps);
    ASSERT_TRUE(sym);
    EXPECT_THAT(*sym, HasSubstr(fmt::format("{:<36} -> mapped 198.18.0.9:4242\n", r.rs[1]->Address())));
    EXPECT_THAT(*sym, EndsWith("VERDICT: endpoint-DEPENDENT mapping (SYMMETRIC)\n"));
  }
  {
    // An earlier context deadline bounds each server's 3 s wait.
    Responders r(3);
    for (auto& x : r.rs) x->IgnoreNext(1);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
    auto silent = collectNATType(ctx, r.deps);
    cancel();
    ASSERT_TRUE(silent);
    EXPECT_EQ(countOf(*silent, " TIMEOUT\n"), 3u);
    EXPECT_THAT(*silent, EndsWith("VERDICT: inconclusive (no responses)\n"));
  }
  {
    // One answer always shows one mapping: it proves nothing.
    Responders r(3);
    r.rs[1]->IgnoreNext(1);
    r.rs[2]->IgnoreNext(1);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
    auto one = collectNATType(ctx, r.deps);
    cancel();
    ASSERT_TRUE(one);
    EXPECT_EQ(countOf(*one, " TIMEOUT\n"), 2u);
    EXPECT_THAT(*one, EndsWith("VERDICT: inconclusive (1 response)\n"));
  }
}

TEST(DisconnectEpisodesTest, ListsDecodableEpisodes) {
  Deps deps;
  EXPECT_EQ(*collectDisconnectEpisodes(deps), "(no disconnect dir configured)");
  TempDir dir;
  deps.DisconnectDir = dir.Path("missing");
  EXPECT_EQ(*collectDisconnectEpisodes(deps), "(no episodes)");
  deps.DisconnectDir = dir.Path("");
  dir.Write(
      "b.json",
      R"({"id":"e2","subject":"peer:k","startedAt":"2026-03-07T09:00:00+08:00","endedAt":"2026-03-07T09:00:05+08:00","durationSec":5,"recovered":true,"trigger":"probe \"x\"","samples":[{},{}]})");
  dir.Write("a.json", R"({"id":"e1","subject":"host","startedAt":"2026-03-07T01:00:00Z","trigger":"t"})");
  dir.Write("c.json", "not json");
  dir.Write("d.txt", "{}");
  auto out = collectDisconnectEpisodes(deps);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out,
            "e1 subj=host start=2026-03-07T01:00:00Z dur=ongoing recovered=false trigger=\"t\" samples=0\n"
            "e2 subj=peer:k start=2026-03-07T09:00:00+08:00 dur=5s recovered=true trigger=\"probe \\\"x\\\"\" "
            "samples=2\n");
}

// A prober that answers from a fixed table, keyed by TTL.
class tableProber final : public hopProber {
 public:
  explicit tableProber(std::map<int, hopResult> hops) : hops_(std::move(hops)) {}
  hopResult probe(int ttl) override {
    probed.push_back(ttl);
    auto it = hops_.find(ttl);
    if (it == hops_.end()) return hopResult{ttl, "", {}, false};
    return it->second;
  }
  base::Status Close() override { return {}; }
  std::vector<int> probed;

 private:
  std::map<int, hopResult> hops_;
};

class TracerouteTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = newHopProber; }
  void TearDown() override { newHopProber = saved_; }
  void Use(const std::map<int, hopResult>& hops) {
    newHopProber = [this, hops](const netx::Addr& a, base::Duration) -> base::Result<std::unique_ptr<hopProber>> {
      target = a.String();
      return std::unique_ptr<hopProber>(new tableProber(hops));
    };
  }
  std::string target;

 private:
  HopProberFactory saved_;
};

TEST_F(TracerouteTest, ReportFromProberResults) {
  using std::chrono::microseconds;
  Use({{1, {1, "10.0.0.1", {microseconds(1234), microseconds(2000)}, false}},
       {3, {3, "198.18.2.2", {microseconds(500)}, true}}});
  auto out = collectTraceroute(base::Context::Background(), R"({"target":"198.18.2.2:80","path":"direct"})", {});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out,
            "traceroute to 198.18.2.2 (path: direct), max 30 hops\n"
            " 1  10.0.0.1        1.2 ms  2.0 ms  \n"
            " 2  *\n"
            " 3  198.18.2.2      0.5 ms   (target)\n"
            "到达目标 198.18.2.2\n");

  auto v6 = collectTraceroute(base::Context::Background(), R"({"target":"fd00::1","maxHops":100})", {});
  ASSERT_TRUE(v6);
  EXPECT_EQ(target, "fd00::1");
  EXPECT_THAT(*v6, StartsWith("traceroute to fd00::1 (path: ?), max 30 hops\n"));
}

TEST_F(TracerouteTest, FiveSilentHopsStopEarly) {
  Use({{1, {1, "10.0.0.1", {std::chrono::microseconds(100)}, false}}});
  auto out = collectTraceroute(base::Context::Background(), R"({"target":"10.9.9.9","maxHops":0})", {});
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, EndsWith(" 6  *\n(连续 5 跳无响应,提前停止——可能被防火墙拦截或目标不可达)\n"
                             "未在 30 跳内到达目标 10.9.9.9\n"));
  auto small = collectTraceroute(base::Context::Background(), R"({"target":"10.9.9.9","maxHops":3})", {});
  ASSERT_TRUE(small);
  EXPECT_THAT(*small, EndsWith(" 3  *\n未在 3 跳内到达目标 10.9.9.9\n"));
}

TEST_F(TracerouteTest, Errors) {
  Use({});
  struct Case {
    std::string params;
    std::string want;
  } cases[] = {
      {"", "traceroute: target required"},
      {R"({"target":""})", "traceroute: target required"},
      {R"({"target":5})", "traceroute: bad params: "},
      {R"({"target":"no-such-host.invalid"})", "traceroute: cannot resolve target \"no-such-host.invalid\""},
  };
  for (const auto& c : cases) {
    auto out = collectTraceroute(base::Context::Background(), c.params, {});
    ASSERT_FALSE(out) << c.params;
    EXPECT_THAT(out.error().text(), StartsWith(c.want));
  }
  newHopProber = [](const netx::Addr&, base::Duration) -> base::Result<std::unique_ptr<hopProber>> {
    return base::Fail(base::Error::New("listen icmp: socket: operation not permitted"));
  };
  auto out = collectTraceroute(base::Context::Background(), R"({"target":"10.0.0.1"})", {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "traceroute: listen icmp: socket: operation not permitted");
}

TEST(ICMPParseTest, MatchesEchoRepliesAndQuotedEchoes) {
  // Echo reply id 0x1234 seq 7.
  std::string reply = std::string("\x00\x00\x00\x00\x12\x34\x00\x07", 8) + "kavri-trace";
  icmpMessage m;
  ASSERT_TRUE(parseICMP(reply, m));
  auto e = matchReply(m, 1);
  EXPECT_TRUE(e.matched && e.reached);
  EXPECT_EQ(e.id, 0x1234);
  EXPECT_EQ(e.seq, 7);

  // Time exceeded quoting a 20-byte IPv4 header and our echo request.
  std::string ip(20, '\0');
  ip[0] = 0x45;
  std::string te =
      std::string("\x0b\x00\x00\x00\x00\x00\x00\x00", 8) + ip + std::string("\x08\x00\x00\x00\x12\x34\x00\x09", 8);
  ASSERT_TRUE(parseICMP(te, m));
  e = matchReply(m, 1);
  EXPECT_TRUE(e.matched);
  EXPECT_FALSE(e.reached);
  EXPECT_EQ(e.seq, 9);

  // Destination unreachable is silence; a quote with a bad header length no match.
  std::string unreach = te;
  unreach[0] = 3;
  ASSERT_TRUE(parseICMP(unreach, m));
  EXPECT_FALSE(matchReply(m, 1).matched);
  EXPECT_FALSE(innerEcho(std::string("\x41") + std::string(30, '\0'), 1, true).matched);
  EXPECT_FALSE(innerEcho("", 1, true).matched);

  // IPv6: echo reply 129, time exceeded 3 with a 40-byte header.
  std::string reply6 = std::string("\x81\x00\x00\x00\x00\x01\x00\x02", 8);
  ASSERT_TRUE(parseICMP(reply6, m));
  EXPECT_TRUE(matchReply(m, 58).reached);
  std::string te6 = std::string("\x03\x00\x00\x00\x00\x00\x00\x00", 8) + std::string(40, '\0') +
                    std::string("\x80\x00\x00\x00\x00\x01\x00\x03", 8);
  ASSERT_TRUE(parseICMP(te6, m));
  e = matchReply(m, 58);
  EXPECT_TRUE(e.matched && !e.reached);
  EXPECT_EQ(e.seq, 3);

  // Checksum of a known echo request (type 8, id 1, seq 1, no payload).
  EXPECT_EQ(icmpChecksum(std::string("\x08\x00\x00\x00\x00\x01\x00\x01", 8)), 0xf7fd);
}

}  // namespace
}  // namespace kavri::agent::diag
