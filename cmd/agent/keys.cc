// The machine key, the tunnel key and the metrics listener at start.
#include "cmd/agent/wiring.h"
#include "internal/base/logger.h"
#include "internal/keystore/keystore.h"
#include "internal/metrics/handler.h"
#include "internal/metrics/registry.h"

namespace kavri::agentmain {

using namespace std::chrono_literals;

// Obtains the two keys used at start and opens the optional metrics listener. Both keys are loaded
// if present, otherwise generated and saved, but trouble is handled differently. The machine key
// can be done without, so a failure gives no key and a warning. The tunnel key is required, so a
// failed load or generation is an error and just a failed save is tolerated.
std::optional<machinekey::Key> loadOrCreateMachineKey(const std::string& path) {
  auto loaded = machinekey::Load(path);
  if (!loaded) {
    base::LogWarnf("agent: WARNING 读取 machine key 失败(本次启动不带机器身份继续,re-attach 与隐式 detach 本次失效):{}",
                   loaded.error().text());
    return std::nullopt;
  }
  // The outer result reports a failed read, the inner optional whether a key was there. Creation
  // is reached only when the read worked and found nothing, so an unreadable key is not replaced
  // by a new identity.
  if (loaded->has_value()) return **loaded;
  auto fresh = machinekey::Generate();
  if (!fresh) {
    base::LogWarnf("agent: WARNING 生成 machine key 失败(继续):{}", fresh.error().text());
    return std::nullopt;
  }
  if (auto st = machinekey::Save(path, fresh->bytes); !st) {
    base::LogWarnf("agent: WARNING 持久化 machine key 失败(本次启动不带机器身份继续,以免每次重启都换一把新身份):{}",
                   st.error().text());
    return std::nullopt;
  }
  base::Log("agent: 生成并持久化了新的 machine key");
  return *fresh;
}

base::Result<crypto::PrivateKey> loadOrCreateTunnelKey(const std::string& keyFile) {
  if (!keyFile.empty()) {
    auto k = keystore::Load(keyFile);
    if (!k) return base::Fail(base::Error::WithCause("load wg key: " + k.error().text(), k.error()));
    // A zero key counts as none stored and leads on to generation.
    if (!k->IsZero()) {
      base::Logf("agent: loaded persisted WG key from {}", keyFile);
      return *k;
    }
  }
  auto k = crypto::GenerateKey();
  if (!k) return base::Fail(base::Error::WithCause("generate key: " + k.error().text(), k.error()));
  if (keyFile.empty()) {
    base::Log("agent: WG key not persisted (in-memory only); restart will re-register a new device");
  } else if (auto st = keystore::Save(keyFile, *k); !st) {
    // Unlike an unsaved machine key, this key is still returned and used for the current run.
    base::LogWarnf("agent: save wg key (continuing without persistence): {}", st.error().text());
  } else {
    base::Logf("agent: generated + persisted new WG key at {}", keyFile);
  }
  return *k;
}

std::unique_ptr<httpx::Server> startMetrics(const std::string& addr) {
  // Comes before the address check, so metrics are initialised even when nothing serves them.
  metrics::Init();
  if (addr.empty()) return nullptr;
  auto router = std::make_shared<httpx::Router>();
  metrics::RegisterHandler(*router);
  httpx::ServerOptions opts;
  opts.read_header_timeout = 5s;
  // The handler holds its own shared reference to the router, which keeps it alive after this
  // function returns.
  auto srv = httpx::Server::ListenTcp(
      addr, [router](httpx::ServerRequest& req, httpx::ResponseWriter& w) { router->Serve(req, w); }, opts);
  if (!srv) {
    base::LogWarnf("agent: metrics listener error: {}", srv.error().text());
    return nullptr;
  }
  base::Logf("agent: metrics serving on {}", addr);
  return std::move(*srv);
}

}  // namespace kavri::agentmain
