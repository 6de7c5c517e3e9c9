#include "internal/metrics/handler.h"

#include "internal/base/duration.h"
#include "internal/base/logger.h"
#include "internal/base/sync.h"
#include "internal/metrics/text.h"

namespace kavri::metrics {

httpx::Handler Handler(Registry reg, HandlerOptions opts) {
  if (!opts.errorLog) opts.errorLog = [](std::string_view line) { base::Log(line); };
  return [reg = std::move(reg), opts = std::move(opts)](httpx::ServerRequest& req, httpx::ResponseWriter& w) {
    // The gathering thread owns its copy of the registry handle, so a scrape
    // abandoned at the timeout can finish safely on its own.
    auto gathered =
        base::CallWithDeadline(req.ctx, opts.timeout, [reg]() -> base::Result<Gathered> { return reg.Gather(); });
    if (!gathered) {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(503);
      w.Write("Exceeded configured timeout of " + base::FormatDuration(opts.timeout) + ".\n");
      return;
    }
    if (gathered->err) opts.errorLog("metrics: " + gathered->err.text());
    w.header().Set("Content-Type", kTextContentType);
    w.Write(WriteText(gathered->families));
  };
}

void RegisterHandler(httpx::Router& router, Registry reg, HandlerOptions opts) {
  router.Handle("GET", "/metrics", Handler(std::move(reg), std::move(opts)));
}

}  // namespace kavri::metrics
