// Serving a registry at GET "/metrics" on an httpx router.
#pragma once

#include <functional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/httpx/server.h"
#include "internal/metrics/registry.h"

namespace kavri::metrics {

struct HandlerOptions {
  // A scrape that takes longer is answered 503 "Exceeded configured
  // timeout of 10s.\n"; the gathering goes on in the background and its
  // result is dropped.
  base::Duration timeout = std::chrono::seconds(10);
  // Receives the one line "metrics: <error>" of a scrape that could not
  // gather everything. Default: the process logger.
  std::function<void(std::string_view)> errorLog{};
};

// Every scrape gathers all families and writes them in the text format. A
// gathering error does not fail the scrape: what could be gathered is
// served and the error is logged. Scrapes run concurrently without limit.
httpx::Handler Handler(Registry reg, HandlerOptions opts = {});

// Routes GET (and HEAD) "/metrics" to Handler.
void RegisterHandler(httpx::Router& router, Registry reg = ProcessRegistry(), HandlerOptions opts = {});

}  // namespace kavri::metrics
