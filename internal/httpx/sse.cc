/*
 * Turns the lines of a response body into events, one for each successful call of Next, which
 * builds the event locally and returns it at the blank line that ends it.
 */
#include "internal/httpx/sse.h"

namespace kavri::httpx {

base::Result<SseEvent> SseReader::Next() {
  SseEvent ev;
  bool started = false;
  bool have_data = false;
  while (true) {
    auto line = body_.ReadLine();
    if (!line) {
      if (base::Is(line.error(), base::kErrEOF)) {
        return base::Fail(started ? base::kErrUnexpectedEOF : base::kErrEOF);
      }
      return base::Fail(line.error());
    }
    if (line->empty()) {
      // Blank lines before the first known field yield nothing.
      if (started) return ev;
      continue;
    }
    if ((*line)[0] == ':') continue;  // a comment, such as a keepalive
    std::string_view l = *line;
    std::string_view field = l, value;
    if (auto colon = l.find(':'); colon != std::string_view::npos) {
      field = l.substr(0, colon);
      value = l.substr(colon + 1);
      // One space goes, no more: "data:  x" gives " x".
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "event") {
      ev.event = std::string(value);
    } else if (field == "data") {
      // An empty first line counts too: "data:" then "data: x" gives "\nx".
      if (have_data) ev.data.push_back('\n');
      ev.data.append(value);
      have_data = true;
    } else if (field == "id") {
      ev.id = std::string(value);
    } else {
      continue;
    }
    started = true;
  }
}

}  // namespace kavri::httpx
