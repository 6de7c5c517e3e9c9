// GET /v0/events: the agent's event bus as a server-sent event stream. One
// bus subscription per client, on the request's context; a keepalive
// comment at a steady interval; the stream ends when the client leaves or
// the server stops.
#include <chrono>
#include <variant>

#include "internal/localapi/records.h"
#include "internal/localapi/server.h"

namespace kavri::localapi {

namespace {

// Every response of the HTTP server can be streamed piecewise; a server
// that could not would refuse the stream here.
constexpr bool kCanStream = true;

// The event's data as one line of JSON; an error when it cannot be encoded.
base::Result<std::string> encodeEventData(const agent::EventData& data) {
  if (const auto* dev = std::get_if<protocol::Device>(&data)) return json::Marshal(*dev);
  json::Writer w;
  if (const auto* m = std::get_if<agent::EventMap>(&data)) {
    // The map is keyed in byte order already: the keys come out sorted.
    w.BeginObject();
    for (const auto& [k, v] : *m) {
      w.Key(k);
      if (const auto* s = std::get_if<std::string>(&v)) {
        w.String(*s);
      } else {
        w.Int(std::get<int64_t>(v));
      }
    }
    w.EndObject();
  } else {
    w.Null();
  }
  return std::move(w).Finish();
}

}  // namespace

void Server::handleEvents(httpx::ServerRequest&, httpx::ResponseWriter& w) {
  if (!kCanStream) {
    httpx::WriteError(w, "streaming unsupported", 500);
    return;
  }
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.header().Set("Connection", "keep-alive");
  w.WriteHeader(200);
  std::shared_ptr<agent::Broker> broker = agent_->Broker();
  const base::Duration every = keepalive_;
  w.Stream([broker, every](httpx::StreamWriter& out) {
    const base::Context& ctx = out.context();
    base::Chan<agent::Event> events = broker->Subscribe(ctx);
    auto nextTick = std::chrono::steady_clock::now() + every;
    for (;;) {
      auto wait = std::max<base::Duration>(
          std::chrono::duration_cast<base::Duration>(nextTick - std::chrono::steady_clock::now()),
          base::Duration::zero());
      base::Result<agent::Event> ev = events.RecvFor(ctx, wait);
      if (ctx.Done()) return;
      if (!ev) {
        if (!base::Is(ev.error(), base::kErrDeadlineExceeded)) return;  // the queue was closed
        nextTick += every;
        if (!out.Write(": keepalive\n\n")) return;
        continue;
      }
      base::Result<std::string> data = encodeEventData(ev->Data);
      if (!data) continue;
      if (!out.Write("event: " + ev->Type + "\ndata: " + *data + "\n\n")) return;
    }
  });
}

}  // namespace kavri::localapi
