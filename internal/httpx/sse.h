// Reading a server-sent event stream from a response body.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/httpx/client.h"

namespace kavri::httpx {

struct SseEvent {
  std::string event;  // "" when the event named none
  std::string data;   // data lines joined with "\n"
  std::string id;
};

// Parses "event:", "data:" and "id:" fields; comment lines (": keepalive")
// and unknown fields are skipped; a blank line ends an event. Next returns
// kErrEOF when the stream ends between events and kErrUnexpectedEOF when it
// ends inside one.
class SseReader {
 public:
  explicit SseReader(Response& body) : body_(body) {}
  base::Result<SseEvent> Next();

 private:
  Response& body_;
};

}  // namespace kavri::httpx
