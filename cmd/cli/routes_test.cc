// Exit-node and subnet-route commands against a scripted local API.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/cli/cli.h"
#include "cmd/cli/cli_testutil.h"

namespace kavri::cli {
namespace {

using testing::Outcome;
using testing::RunMain;
using testing::ScriptedAgent;

// Each test gets its own agent, so scripted replies and recorded requests do not carry over from
// one test to another.
class RoutesTest : public ::testing::Test {
 protected:
  // Puts the socket flag right after the command word: {"exit-node", "ls"} runs as `exit-node
  // --socket=... ls`. The list must hold at least the command word, since begin() + 1 is formed
  // without a check.
  Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin() + 1, "--socket=" + agent.socket());
    return RunMain(args);
  }
  // The requests that change something.
  std::vector<std::string> Changes() const {
    // Recorded lines start with the method, so dropping those with GET leaves the POST and DELETE
    // requests. The list grows over a whole test, which is why the tables below compare it with
    // its size before each case.
    std::vector<std::string> out;
    for (const std::string& l : agent.Lines()) {
      if (!l.starts_with("GET")) out.push_back(l);
    }
    return out;
  }
  ScriptedAgent agent;
};

// Each entry serves a matching rule: "nas" and "NAS" differ only in case, "dup" is the hostname of
// two devices, "gw" is the id of one device and the hostname of another, and "old-exit" is active
// but no longer a candidate.
constexpr const char* kExitNodes = R"([
  {"deviceId":"dev-aaaa1111","hostname":"nas","virtualIP":"10.168.0.2","isActive":false,"candidate":true},
  {"deviceId":"dev-aaaa2222","hostname":"NAS","virtualIP":"10.168.0.3","isActive":false,"candidate":true},
  {"deviceId":"dev-bbbb3333","hostname":"dup","virtualIP":"10.168.0.4","isActive":false,"candidate":true},
  {"deviceId":"dev-cccc4444","hostname":"dup","virtualIP":"10.168.0.5","isActive":false,"candidate":true},
  {"deviceId":"gw","hostname":"edge","virtualIP":"10.168.0.6","isActive":false,"candidate":true},
  {"deviceId":"dev-dddd5555","hostname":"gw","virtualIP":"10.168.0.7","isActive":false,"candidate":true},
  {"deviceId":"dev-old","hostname":"old-exit","virtualIP":"10.168.0.8","isActive":true,"candidate":false}
])";

// Checks how a name given to `exit-node use` is resolved against the list: what is sent on a
// match, and that a missing or ambiguous name sends nothing.
TEST_F(RoutesTest, ExitNodeUseMatching) {
  agent.On("GET /v0/exit-nodes", 200, kExitNodes);
  agent.On("POST /v0/exit-node", 200, R"({"status":"ok"})");
  // In this table an empty err marks a case that must succeed with exit code 0; any other case
  // must exit with 1.
  struct Case {
    std::string name;
    std::string sent;  // the request body, "" when nothing is sent
    std::string out, err;
  };
  const Case cases[] = {
      {"nas", R"({"deviceId":"dev-aaaa1111"})", "exit node set: nas (10.168.0.2)\n", ""},  // exact, case-sensitive
      {"dev-cccc4444", R"({"deviceId":"dev-cccc4444"})", "exit node set: dup (10.168.0.5)\n", ""},  // full id
      {"dev-b", R"({"deviceId":"dev-bbbb3333"})", "exit node set: dup (10.168.0.4)\n", ""},         // 5-byte prefix
      {"dev-", "", "", "kavri: ambiguous: \"dev-\" matches multiple devices\n"},            // 4-byte prefix, many
      {"dev", "", "", "kavri: no exit-node matches \"dev\" (try 'kavri exit-node ls')\n"},  // 3 bytes: no prefix
      {"dup", "", "", "kavri: ambiguous: \"dup\" matches multiple devices\n"},              // two hostnames
      {"gw", "", "", "kavri: ambiguous: \"gw\" matches multiple devices\n"},                // id and hostname
      {"old-exit", "", "", "kavri: no exit-node matches \"old-exit\" (try 'kavri exit-node ls')\n"},  // not a candidate
      {"Nas", "", "", "kavri: no exit-node matches \"Nas\" (try 'kavri exit-node ls')\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = Changes().size();
    // The extra word after the name must change neither the result nor the request.
    Outcome o = Run({"exit-node", "use", c.name, "ignored"});
    EXPECT_EQ(o.code, c.err.empty() ? 0 : 1);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    std::vector<std::string> changes = Changes();
    if (c.sent.empty()) {
      EXPECT_EQ(changes.size(), before);
    } else {
      // This has to be an ASSERT: with no recorded change, back() on the next line would be called
      // on an empty vector.
      ASSERT_EQ(changes.size(), before + 1);
      EXPECT_EQ(changes.back(), "POST /v0/exit-node " + c.sent);
    }
  }
  // Looks over the requests of all the cases at once, since the agent keeps them for the life of
  // the test.
  for (const testing::Recorded& r : agent.Requests()) {
    if (r.method == "POST") {
      EXPECT_EQ(r.content_type, "application/json");
    }
  }
}

// Walks one agent through listing, clearing, an empty list and refusals by the agent, replacing
// its scripted replies on the way; the order of the steps matters because each reply stays until
// it is set again.
TEST_F(RoutesTest, ExitNodeLsAndClear) {
  agent.On("GET /v0/exit-nodes", 200, kExitNodes);
  agent.On("DELETE /v0/exit-node", 200, R"({"status":"ok"})");
  Outcome o = Run({"exit-node", "ls"});
  EXPECT_EQ(o.code, 0) << o.err;
  // "old-exit" is listed although it is not a candidate, because it is the active exit node, and
  // it alone carries the "*".
  EXPECT_EQ(o.out,
            "  nas                             10.168.0.2  dev-aaaa1111\n"
            "  NAS                             10.168.0.3  dev-aaaa2222\n"
            "  dup                             10.168.0.4  dev-bbbb3333\n"
            "  dup                             10.168.0.5  dev-cccc4444\n"
            "  edge                            10.168.0.6  gw\n"
            "  gw                              10.168.0.7  dev-dddd5555\n"
            "* old-exit                        10.168.0.8  dev-old\n");
  o = Run({"exit-node", "clear"});
  EXPECT_EQ(o.out, "exit node cleared\n");
  // Setting the same route again replaces the earlier reply, so the next listing sees no devices.
  agent.On("GET /v0/exit-nodes", 200, "[]");
  o = Run({"exit-node", "ls"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "(no exit-node candidates)\n");
  agent.On("POST /v0/exit-node", 400, R"({"code":"exit_node_set","message":"not an exit-node candidate"})");
  agent.On("GET /v0/exit-nodes", 200, kExitNodes);
  // "edge" is the hostname of exactly one candidate, so the tool's own matching passes and the
  // refusal comes from the agent's 400. The error line is built from the HTTP status, the message
  // and the code.
  o = Run({"exit-node", "use", "edge"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "kavri: 400 Bad Request: not an exit-node candidate (exit_node_set)\n");
  agent.On("DELETE /v0/exit-node", 500, R"({"code":"exit_node_clear","message":"boom"})");
  o = Run({"exit-node", "clear"});
  EXPECT_EQ(o.err, "kavri: 500 Internal Server Error: boom (exit_node_clear)\n");
}

// Accepting is switched off while two peers are on the list. "dev-gone9999" is on it with no
// hostname, address or routes, as a peer that has left would be, and "dev-aaaa1111" and
// "dev-aaaa2222" share a prefix so that "dev-a" is ambiguous.
constexpr const char* kSources = R"({
  "acceptRoutes": false, "acceptAll": false, "acceptPeers": ["dev-aaaa1111", "dev-gone9999"],
  "excludedRoutes": ["10.9.0.0/16", "10.10.0.0/16"],
  "sources": [
    {"deviceId":"dev-aaaa1111","hostname":"office","virtualIP":"10.168.0.2","advertisedRoutes":["192.168.1.0/24","192.168.2.0/24"],"accepted":true},
    {"deviceId":"dev-aaaa2222","hostname":"lab-with-a-rather-long-hostname-x","virtualIP":"10.168.0.3","advertisedRoutes":["10.9.0.0/16"],"accepted":false},
    {"deviceId":"dev-bbbb3333","hostname":"home","virtualIP":"10.168.0.4","advertisedRoutes":["10.10.0.0/16"],"accepted":false},
    {"deviceId":"dev-gone9999","hostname":"","virtualIP":"","advertisedRoutes":[],"accepted":true}
  ]})";

// Checks the names given to `subnet-routes accept`: hostnames, ids and prefixes become device ids
// in one request that keeps the order and repeats of the arguments.
TEST_F(RoutesTest, SubnetRoutesAcceptMatching) {
  agent.On("GET /v0/route-sources", 200, kSources);
  agent.On("POST /v0/route-sources", 200, R"({"status":"ok"})");
  struct Case {
    // Several names can be given at once. In the case {"office", "nowhere"} the first would match,
    // but the second does not, so nothing at all is sent.
    std::vector<std::string> names;
    std::string sent;
    std::string err;
  };
  const Case cases[] = {
      {{"office"}, R"({"deviceIds":["dev-aaaa1111"]})", ""},        // exact hostname
      {{"dev-bbbb3333"}, R"({"deviceIds":["dev-bbbb3333"]})", ""},  // exact id
      {{"dev-b"}, R"({"deviceIds":["dev-bbbb3333"]})", ""},         // prefix
      {{"dev-g"}, R"({"deviceIds":["dev-gone9999"]})", ""},         // a departed peer on the list
      {{"office", "dev-aaaa1111"}, R"({"deviceIds":["dev-aaaa1111","dev-aaaa1111"]})", ""},  // repeats are sent
      {{"dev-a"}, "", "kavri: \"dev-a\" 匹配到多台设备,请用完整 hostname 或 device ID\n"},
      {{"dev"},
       "",
       "kavri: 没有匹配 \"dev\" 的广播方(试试 'kavri subnet-routes ls';只有当前在广播、或已在名单里的设备可以指名)\n"},
      {{"office", "nowhere"},
       "",
       "kavri: 没有匹配 \"nowhere\" 的广播方(试试 'kavri subnet-routes "
       "ls';只有当前在广播、或已在名单里的设备可以指名)\n"},
      {{"  "}, "", "kavri: 设备名不能为空\n"},
  };
  for (const Case& c : cases) {
    // The cases have no label of their own, so the printed list of names identifies the failing
    // one.
    SCOPED_TRACE(::testing::PrintToString(c.names));
    size_t before = Changes().size();
    std::vector<std::string> args{"subnet-routes", "accept"};
    args.insert(args.end(), c.names.begin(), c.names.end());
    Outcome o = Run(args);
    EXPECT_EQ(o.code, c.err.empty() ? 0 : 1);
    EXPECT_EQ(o.err, c.err);
    std::vector<std::string> changes = Changes();
    if (c.sent.empty()) {
      EXPECT_EQ(changes.size(), before);
      // A refused call must leave standard output empty, with no partial confirmation.
      EXPECT_EQ(o.out, "");
    } else {
      ASSERT_EQ(changes.size(), before + 1);
      EXPECT_EQ(changes.back(), "POST /v0/route-sources " + c.sent);
    }
  }
  // Both names resolve to the same device, and the confirmation counts and lists it twice,
  // matching the two ids sent. The closing warning appears because kSources has acceptRoutes
  // false.
  Outcome o = Run({"subnet-routes", "accept", "office", "dev-aaaa1111"});
  EXPECT_EQ(o.out,
            "接收范围已设为这 2 台(整体替换,不是追加):\n"
            "  ✓ office                          dev-aaaa1111\n"
            "  ✓ office                          dev-aaaa1111\n"
            "⚠️  子网路由接收总开关仍未开启,名单暂不生效\n");
}

// Covers the two forms of the listing, with a list of accepted peers and with everyone accepted,
// then the return to accepting all and a failed save.
TEST_F(RoutesTest, SubnetRoutesLsAndAcceptAll) {
  agent.On("GET /v0/route-sources", 200, kSources);
  agent.On("DELETE /v0/route-sources", 200, R"({"status":"ok"})");
  Outcome o = Run({"subnet-routes", "ls"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The 33-character hostname overruns its column and pushes the rest of its row to the right
  // instead of being cut. The departed peer keeps its row, with blank hostname and address cells
  // and a note in place of its routes.
  EXPECT_EQ(o.out,
            "⚠️  子网路由接收未开启(accept-routes off)—— 下面的名单当前不产生任何效果\n"
            "接收范围:名单内 2 台\n"
            "\n"
            "✓ office                          10.168.0.2       dev-aaaa1111  192.168.1.0/24,192.168.2.0/24\n"
            "✗ lab-with-a-rather-long-hostname-x  10.168.0.3       dev-aaaa2222  10.9.0.0/16\n"
            "✗ home                            10.168.0.4       dev-bbbb3333  10.10.0.0/16\n"
            "✓                                                  dev-gone9999  (当前无广播)\n"
            "\n"
            "因本机名单被拒绝的路由:\n"
            "  - 10.9.0.0/16\n"
            "  - 10.10.0.0/16\n");
  // With acceptAll true the excluded route "x" must not be printed, since no list is in force that
  // could have excluded it; with acceptRoutes true the leading warning goes away too.
  agent.On("GET /v0/route-sources", 200,
           R"({"acceptRoutes":true,"acceptAll":true,"acceptPeers":[],"excludedRoutes":["x"],"sources":[]})");
  o = Run({"subnet-routes", "ls"});
  EXPECT_EQ(o.out, "接收范围:全部广播方(未设置名单)\n(没有设备在广播子网路由)\n");
  o = Run({"subnet-routes", "accept-all"});
  EXPECT_EQ(o.out, "接收范围已恢复为:全部广播方\n");
  // Compares the whole list, so it also shows that neither `ls` above sent a change and that
  // accept-all sends a single DELETE.
  EXPECT_EQ(Changes(), std::vector<std::string>{"DELETE /v0/route-sources"});
  agent.On("POST /v0/route-sources", 500, R"({"code":"route_sources_set","message":"save failed"})");
  agent.On("GET /v0/route-sources", 200, kSources);
  // "home" matches one source, so the failure reported is the agent's 500 on saving.
  o = Run({"subnet-routes", "accept", "home"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "kavri: 500 Internal Server Error: save failed (route_sources_set)\n");
}

}  // namespace
}  // namespace kavri::cli
