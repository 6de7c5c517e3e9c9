// kavri exit-node ls|use|clear.
#include <string>
#include <vector>

#include "cmd/cli/client.h"
#include "internal/base/quote.h"
#include "internal/base/text.h"

namespace kavri::cli {

// Each row takes one line, with a star in front of the active node. Names are padded to 30 so that
// the addresses line up.
base::Status client::exitNodeLs(const base::Context& ctx) const {
  std::vector<exitNodeListItem> rows;
  if (base::Status st = getJSON(ctx, "/v0/exit-nodes", rows); !st) return st;
  if (rows.empty()) {
    Printf(out, "(no exit-node candidates)\n");
    return base::Ok();
  }
  for (const exitNodeListItem& row : rows) {
    Printf(out, "{} {}  {}  {}\n", row.IsActive ? "*" : " ", base::PadRight(Shown(row.Hostname), 30),
           Shown(row.VirtualIP), Shown(row.DeviceID));
  }
  return base::Ok();
}

// Resolves the name to one device before anything is sent. Exact host names and ids come first,
// and rows that are not candidates do not match.
base::Status client::exitNodeUse(const base::Context& ctx, const std::string& name) const {
  std::vector<exitNodeListItem> rows;
  if (base::Status st = getJSON(ctx, "/v0/exit-nodes", rows); !st) return st;
  // Points into rows, which must stay unchanged until the chosen entry has been printed.
  std::vector<const exitNodeListItem*> matches;
  for (const exitNodeListItem& row : rows) {
    if (row.Candidate && (row.Hostname == name || row.DeviceID == name)) matches.push_back(&row);
  }
  // Prefixes count only when nothing matched exactly and the name has at least four characters:
  // "dev" is refused, while "dev-" may select dev-1.
  if (matches.empty() && name.size() > 3) {
    for (const exitNodeListItem& row : rows) {
      if (row.Candidate && row.DeviceID.starts_with(name)) matches.push_back(&row);
    }
  }
  // Two devices with the same host name also end here; the full id tells them apart.
  if (matches.size() > 1) return base::Failf("ambiguous: {} matches multiple devices", base::Quote(name));
  if (matches.empty()) return base::Failf("no exit-node matches {} (try 'kavri exit-node ls')", base::Quote(name));
  const exitNodeListItem& chosen = *matches[0];
  base::Result<std::string> body = json::Marshal(std::map<std::string, std::string>{{"deviceId", chosen.DeviceID}});
  if (!body) return base::Fail(body.error());
  if (base::Status st = send(ctx, "POST", "/v0/exit-node", *body); !st) return st;
  Printf(out, "exit node set: {} ({})\n", Shown(chosen.Hostname), Shown(chosen.VirtualIP));
  return base::Ok();
}

// No body is sent, and the message appears only after the agent has accepted the request.
base::Status client::exitNodeClear(const base::Context& ctx) const {
  if (base::Status st = send(ctx, "DELETE", "/v0/exit-node", std::nullopt); !st) return st;
  Printf(out, "exit node cleared\n");
  return base::Ok();
}

}  // namespace kavri::cli
