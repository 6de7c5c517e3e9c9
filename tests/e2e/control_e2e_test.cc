// Remote control from the coordination server: an operator queues control
// and diagnostic requests for a running agent through the server's admin
// routes (from outside the server's process) and reads the answers the
// agent reports back; a change of a runtime toggle shows in `kavri status`.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/mesh.h"

namespace kavri::e2e {
namespace {

// The device ID of the host, from the admin device list.
std::string DeviceID(Mesh& m, const Host& h) {
  auto r = m.AdminCall("GET", "/v1/admin/devices");
  EXPECT_TRUE(r.ok()) << r.output;
  auto list = nlohmann::json::parse(r.output, nullptr, false);
  if (!list.is_array()) return "";
  for (const auto& d : list)
    if (d.value("hostname", "") == h.hostname) return d.value("id", "");
  return "";
}

// Queues a request for the device; its ID.
std::string Queue(Mesh& m, const std::string& device, const nlohmann::json& request) {
  auto r = m.AdminCall("POST", "/v1/admin/devices/" + device + "/diag", request.dump());
  EXPECT_TRUE(r.ok()) << request.dump() << ": " << r.output;
  auto queued = nlohmann::json::parse(r.output, nullptr, false);
  return queued.is_object() ? queued.value("id", "") : "";
}

// The device's answer to one request, waiting for it; a null json when
// none came.
nlohmann::json Answer(Mesh& m, const std::string& device, const std::string& requestID) {
  for (int i = 0; i < 2; i++) {  // two waits of 60 s cover a full traceroute
    auto r = m.AdminCall("GET", "/v1/admin/devices/" + device + "/diag-results?requestId=" + requestID + "&wait=60s");
    EXPECT_TRUE(r.ok()) << r.output;
    auto got = nlohmann::json::parse(r.output, nullptr, false);
    if (got.is_object() && got["results"].is_array() && !got["results"].empty()) return got["results"][0];
  }
  return nullptr;
}

TEST(ControlE2eTest, ServerQueuedActionsReachTheAgentAndTheirAnswersComeBack) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  Host& a = m.AddHost('a');
  ASSERT_NO_FATAL_FAILURE(m.Join(a, JoinBy::kLocalAPILogin));
  const std::string dev = DeviceID(m, a);
  ASSERT_FALSE(dev.empty());

  // get_state reports the control state and changes nothing.
  const std::string stateID = Queue(m, dev, {{"action", "get_state"}});
  ASSERT_FALSE(stateID.empty());
  auto state = Answer(m, dev, stateID);
  ASSERT_FALSE(state.is_null()) << m.Log(a);
  EXPECT_EQ(state.value("action", ""), "get_state");
  EXPECT_FALSE(state.contains("error")) << state.dump();
  auto report = nlohmann::json::parse(state.value("output", ""), nullptr, false);
  ASSERT_TRUE(report.is_object()) << state.dump();
  EXPECT_EQ(report["relayOnly"], false);
  EXPECT_EQ(report["up"], true);

  // Three more at once: relay-only on, a traceroute to the servers'
  // address, and relay-only with a parameter of the wrong type.
  const std::string relayID = Queue(m, dev, {{"action", "set_relay_only"}, {"params", {{"on", true}}}});
  const std::string traceID =
      Queue(m, dev, {{"action", "traceroute"}, {"params", {{"target", kServicesAddr}, {"maxHops", 3}}}});
  const std::string badID = Queue(m, dev, {{"action", "set_relay_only"}, {"params", {{"on", "off"}}}});
  ASSERT_FALSE(relayID.empty() || traceID.empty() || badID.empty());

  auto relay = Answer(m, dev, relayID);
  ASSERT_FALSE(relay.is_null()) << m.Log(a);
  EXPECT_FALSE(relay.contains("error")) << relay.dump();
  auto after = nlohmann::json::parse(relay.value("output", ""), nullptr, false);
  ASSERT_TRUE(after.is_object()) << relay.dump();
  EXPECT_EQ(after["relayOnly"], true);

  auto trace = Answer(m, dev, traceID);
  ASSERT_FALSE(trace.is_null()) << m.Log(a);
  EXPECT_FALSE(trace.contains("error")) << trace.dump();
  const std::string lines = trace.value("output", "");
  EXPECT_TRUE(lines.starts_with(std::string("traceroute to ") + kServicesAddr + " (path: ?), max 3 hops\n")) << lines;
  EXPECT_NE(lines.find(std::string(" 1  ") + kServicesAddr), std::string::npos) << lines;
  EXPECT_NE(lines.find(std::string("到达目标 ") + kServicesAddr + "\n"), std::string::npos) << lines;

  auto bad = Answer(m, dev, badID);
  ASSERT_FALSE(bad.is_null()) << m.Log(a);
  EXPECT_EQ(bad.value("output", "?"), "");
  EXPECT_TRUE(bad.value("error", "").starts_with(R"(control action: bad params (want {"on":bool}): )")) << bad.dump();

  // The agent's own view: relay-only is on (the bad request changed nothing).
  auto status = m.Kavri(a, {"status"});
  ASSERT_TRUE(status.ok()) << status.output;
  EXPECT_NE(status.output.find("relay-only: on\n"), std::string::npos) << status.output;
}

}  // namespace
}  // namespace kavri::e2e
