/*
 * Tests the metrics endpoint over real HTTP: each test fills its own Registry, serves it through
 * MetricsServer on a loopback port and checks the status and body that Get returns. Together they
 * cover a full scrape, one in which a collector fails, and one that runs past its timeout. Stub
 * collectors cause the last two cases, and LineLog captures what the handler logs.
 */
#include "internal/metrics/handler.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/sync.h"
#include "internal/httpx/client.h"
#include "internal/metrics/process.h"
#include "internal/metrics/text.h"

namespace kavri::metrics {
namespace {

using ::testing::HasSubstr;

struct Served {
  int status = 0;
  std::string contentType;
  std::string body;
};

// Serves reg at GET /metrics on a loopback test port and scrapes it once.
class MetricsServer {
 public:
  MetricsServer(Registry reg, HandlerOptions opts) {
    RegisterHandler(router_, std::move(reg), std::move(opts));
    // Port 0 lets the system pick a free port; Get asks server_->Addr() for the real one.
    auto srv = httpx::Server::ListenTcp("127.0.0.1:0", router_.AsHandler());
    EXPECT_TRUE(srv) << srv.error().text();
    server_ = std::move(*srv);
  }

  Served Get(std::string_view path = "/metrics") {
    httpx::ClientOptions opts;
    // Longer than the handler's default timeout of 10 seconds, so a stuck scrape shows up as the
    // handler's 503 and not as a client timeout.
    opts.timeout = std::chrono::seconds(20);
    opts.use_proxy = false;
    auto client = httpx::Client::New(opts);
    EXPECT_TRUE(client);
    auto resp = (*client)->Do(base::Context(), httpx::Request::Get(fmt::format("http://{}{}", server_->Addr(), path)));
    EXPECT_TRUE(resp) << resp.error().text();
    // EXPECT_TRUE records a failure but does not stop the test, so this return keeps the code
    // below from using a failed result. The caller then sees status 0.
    if (!resp) return {};
    Served s{resp->status(), std::string(resp->headers().Get("Content-Type")), {}};
    auto body = resp->ReadAll();
    EXPECT_TRUE(body);
    s.body = body ? *body : "";
    return s;
  }

 private:
  httpx::Router router_;
  // Declared after router_, so it is destroyed first and the router outlives the server.
  std::unique_ptr<httpx::Server> server_;
};

class LineLog {
 public:
  // The returned function points to this object, so a LineLog must outlive the server that calls
  // it; the tests declare it before their MetricsServer.
  std::function<void(std::string_view)> Fn() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(HandlerTest, ScrapeShowsDeclaredAndProcessFamilies) {
  Registry reg;
  reg.MustRegister(std::make_shared<ProcessCollector>());
  MustNewCounter(reg, {.Name = "vpn_agent_enroll_unclaimed_total", .Help = "Unclaimed."}).Add(2);
  MustNewGaugeVec(reg, {.Name = "vpn_agent_derp_connected", .Help = "Connected."}, {"region"})
      .WithLabelValues("7")
      .Set(1);
  auto& h = MustNewHistogramVec(
      reg,
      {.Name = "kavri_disco_rtt_seconds", .Help = "RTT.", .Buckets = {0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 3}},
      {"path"});
  // 0.03 lies between the bounds 0.02 and 0.05. Bucket counts are cumulative, so le="0.005" stays
  // at 0 and the buckets from 0.05 up to "+Inf" show 1.
  h.WithLabelValues("relay").Observe(0.03);
  LineLog log;
  MetricsServer srv(reg, {.errorLog = log.Fn()});

  Served s = srv.Get();
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(s.body,
              HasSubstr("# TYPE vpn_agent_enroll_unclaimed_total counter\nvpn_agent_enroll_unclaimed_total 2\n"));
  EXPECT_THAT(s.body, HasSubstr("# TYPE vpn_agent_derp_connected gauge\nvpn_agent_derp_connected{region=\"7\"} 1\n"));
  EXPECT_THAT(s.body, HasSubstr("# TYPE kavri_disco_rtt_seconds histogram\n"
                                "kavri_disco_rtt_seconds_bucket{path=\"relay\",le=\"0.005\"} 0\n"));
  EXPECT_THAT(s.body, HasSubstr("kavri_disco_rtt_seconds_bucket{path=\"relay\",le=\"0.05\"} 1\n"));
  EXPECT_THAT(s.body, HasSubstr("kavri_disco_rtt_seconds_bucket{path=\"relay\",le=\"3\"} 1\n"
                                "kavri_disco_rtt_seconds_bucket{path=\"relay\",le=\"+Inf\"} 1\n"
                                "kavri_disco_rtt_seconds_sum{path=\"relay\"} 0.03\n"
                                "kavri_disco_rtt_seconds_count{path=\"relay\"} 1\n"));
  for (const char* fam : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                          "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
    // The leading newline and the trailing space pin the match to the start of a line and to the
    // whole family name.
    EXPECT_THAT(s.body, HasSubstr(fmt::format("\n# TYPE {} ", fam))) << fam;
  }
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(srv.Get("/other").status, 404);
}

class FailingCollector : public Collector {
 public:
  std::vector<Desc> Describe() const override { return {Desc{.fqName = "broken", .help = "b"}}; }
  // Returns an error without appending a family, so the scrape has something to log but nothing to
  // print for "broken".
  base::Status Collect(std::vector<MetricFamily>&) const override {
    return base::Fail(base::Error::New("collect broken: input/output error"));
  }
};

TEST(HandlerTest, GatherErrorServesTheRestAndLogsOneLine) {
  Registry reg;
  MustNewGauge(reg, {.Name = "up", .Help = "Up."}).Set(1);
  reg.MustRegister(std::make_shared<FailingCollector>());
  LineLog log;
  MetricsServer srv(reg, {.errorLog = log.Fn()});
  Served s = srv.Get();
  EXPECT_EQ(s.status, 200);
  // Compares the whole body, unlike the substring checks above, so it also proves that the failed
  // collector left nothing in the output.
  EXPECT_EQ(s.body, "# HELP up Up.\n# TYPE up gauge\nup 1\n");
  EXPECT_THAT(log.Lines(), ::testing::ElementsAre("metrics: collect broken: input/output error"));
}

// Blocks every Collect until released.
class StuckCollector : public Collector {
 public:
  std::vector<Desc> Describe() const override { return {Desc{.fqName = "stuck", .help = "s"}}; }
  base::Status Collect(std::vector<MetricFamily>&) const override {
    // Waits on a fresh Context, not the request's, so the reply has to come from the handler's own
    // timeout.
    release_.Wait(base::Context());
    return base::Ok();
  }
  void Release() { release_.Notify(); }

 private:
  mutable base::Signal release_;
};

TEST(HandlerTest, SlowScrapeGetsTheTimeoutReply) {
  Registry reg;
  auto stuck = std::make_shared<StuckCollector>();
  reg.MustRegister(stuck);
  MetricsServer srv(reg, {.timeout = std::chrono::milliseconds(100)});
  Served s = srv.Get();
  EXPECT_EQ(s.status, 503);
  EXPECT_EQ(s.body, "Exceeded configured timeout of 100ms.\n");
  stuck->Release();  // the abandoned gathering ends on its own
}

}  // namespace
}  // namespace kavri::metrics
