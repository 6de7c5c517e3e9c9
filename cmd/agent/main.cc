// kavri-agent: joins this host to the mesh.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cmd/agent/run.h"
#include "internal/agent/agent.h"
#include "internal/agent/reexec.h"
#include "internal/agent/upgrade.h"
#include "internal/base/context.h"
#include "internal/base/exec.h"
#include "internal/base/logger.h"
#include "internal/base/memory.h"
#include "internal/base/signals.h"
#include "internal/log/journal.h"

int main(int argc, char** argv) {
  using namespace kavri;
  // A very large peer list and back must not leave its memory with the
  // process.
  base::LimitHeapRetention();
  // A service gets a soft limit of 1,024 descriptors by default, while the
  // local API alone serves up to 2,048 connections: run with the hard
  // limit, so a crowd on the socket cannot starve the tunnel, relay and
  // coordination connections of descriptors. Nothing here uses select();
  // children start with only their standard descriptors and the limit this
  // process was started with.
  base::RaiseOpenFilesLimit();
  // The argument list as started, for a re-exec; the auth key is blanked
  // in argv itself once the flags are parsed.
  agent::SaveProcessArgs(argc, argv);
  // An upgrade that asked for this image's re-exec is still our child:
  // adopt it before this image starts any process of its own.
  agent::adoptInheritedChildren();

  // When standard error is the journal, every write to it goes whole or
  // not at all and never waits on a journal that does not read.
  const std::shared_ptr<log::JournalStream> journal = log::JournalStream::Detect();

  auto [root, cancelRoot] = base::Context::WithCancel(base::Context::Background());
  // Start-up failures reach the service manager's journal at error
  // priority (when standard error is the journal), not as plain output.
  auto fail = [](const std::string& text) {
    std::fflush(stderr);
    base::StderrSink()->Write(log::ForStderrAt(log::kJournalErr, "agent: " + text + "\n"));
  };
  // From the very start a SIGINT or SIGTERM cancels the root context, which
  // ends every wait of the road and leads to the graceful shutdown.
  auto signals = base::ShutdownSignals::Start(cancelRoot);
  if (!signals) {
    fail(signals.error().text());
    return 1;
  }

  // The standard error the process started with (the log takes fd 2 over),
  // and whether it is the journal.
  const int origErr = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  const bool origIsJournal = log::StderrIsJournal();

  agentmain::RunInputs in;
  in.args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  in.argv = argv;
  in.argc = argc;
  in.root = root;
  in.cancelRoot = cancelRoot;
  in.exitForFlags = [](int code) {
    std::fflush(nullptr);
    ::_exit(code);
  };
  in.origStderr = [origErr, origIsJournal, journal](std::string_view failure) {
    const std::string text = origIsJournal ? log::JournalLines(log::kJournalErr, failure) : std::string(failure);
    if (journal) return journal->Write(text);
    const int fd = origErr >= 0 ? origErr : 2;
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  };

  auto st = agentmain::run(in);
  const int code = agentmain::exitCodeFor(st);
  if (!st) fail(st.error().text());
  if (agentmain::teardownAbandoned() || agent::TunnelCallsRunning()) {
    // A teardown task or a tunnel call (a hung device's) is still running
    // and holds what destructors would free: end without them.
    std::fflush(nullptr);
    ::_exit(code);
  }
  signals->reset();
  return code;
}
