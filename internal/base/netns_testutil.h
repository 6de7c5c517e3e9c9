// Test hosts in network namespaces, for the tests that run real tunnels:
// two namespaces joined by a veth pair on 198.18.0.0/24, a scratch
// directory, and helpers to run commands and processes inside them. Only
// what a fixture made is removed, also when its set-up failed half way.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "internal/base/exec.h"

namespace kavri::base::testutil {

inline CommandResult RunCmd(const std::vector<std::string>& argv, Duration timeout = std::chrono::seconds(10)) {
  CommandOptions opts;
  opts.timeout = timeout;
  return DefaultRunner().Run(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), opts);
}

// Runs fn on a thread that has entered the namespace: descriptors it makes
// (TUN devices, sockets) belong there and stay usable from any thread, and
// threads it starts inherit the namespace.
inline void InNetns(const std::string& ns, const std::function<void()>& fn) {
  std::thread t([&] {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << ns;
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0) << Error::FromErrno(errno).text();
    close(fd);
    fn();
  });
  t.join();
}

// Starts argv inside the namespace, detached, its output into log_path.
// `ip netns exec` replaces itself with the program, so the pid is the
// program's own. -1 on failure.
inline pid_t StartInNetns(const std::string& ns, std::vector<std::string> argv, std::vector<std::string> env,
                          const std::string& log_path) {
  argv.insert(argv.begin(), {"netns", "exec", ns});
  DetachedOptions opts;
  opts.env = std::move(env);
  opts.output_path = log_path;
  auto pid = StartDetached("ip", argv, opts);
  return pid ? *pid : -1;
}

// SIGTERM, then SIGKILL if it has not ended within 2 s; reaped either way.
inline void StopProcess(pid_t* pid) {
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!ReapDetached(*pid)) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(*pid, SIGKILL);
      waitpid(*pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *pid = -1;
}

// A command runner whose `ip` commands act inside one namespace: it runs
// "ip -n NS ARGS..." through the real runner. For code that changes the
// host through the runner, tested against a namespace the test made.
class NetnsRunner final : public CommandRunner {
 public:
  explicit NetnsRunner(std::string ns) : ns_(std::move(ns)) {}
  using CommandRunner::Run;
  CommandResult Run(std::string_view program, const std::vector<std::string>& args,
                    const CommandOptions& opts) override {
    std::vector<std::string> full{"-n", ns_};
    full.insert(full.end(), args.begin(), args.end());
    return DefaultRunner().Run(program, full, opts);
  }

 private:
  std::string ns_;
};

// A command runner that runs every program inside one namespace ("ip
// netns exec NS PROGRAM ARGS...": /proc/sys/net reads that namespace's
// settings) and keeps the lines it ran ("PROGRAM ARGS...").
class NetnsExecRunner final : public CommandRunner {
 public:
  explicit NetnsExecRunner(std::string ns) : ns_(std::move(ns)) {}
  using CommandRunner::Run;
  CommandResult Run(std::string_view program, const std::vector<std::string>& args,
                    const CommandOptions& opts) override {
    std::string line(program);
    for (const auto& a : args) line += " " + a;
    {
      std::lock_guard lk(mu_);
      lines_.push_back(line);
    }
    std::vector<std::string> full{"netns", "exec", ns_, std::string(program)};
    full.insert(full.end(), args.begin(), args.end());
    return DefaultRunner().Run("ip", full, opts);
  }
  // The lines run since the last Take.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::string ns_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Two namespaces, ns_a (the first host address of the underlay /24 on
// veth_a, 198.18.0.1 by default) and ns_b (the second, on veth_b), and a
// scratch directory. Tests whose peers must find a direct path give an
// underlay that the probe-target filter accepts (100.64.0.0/10 or a
// private range, never the overlay's 10.168.0.0/16): it refuses
// 198.18.0.0/15. Names carry the tag, the process id
// and a counter, so runs and fixtures never collide. Make() reports
// failures through gtest; the destructor removes what was made.
class VethPair {
 public:
  VethPair() = default;
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;
  ~VethPair() {
    for (const auto& ns : made_ns_) RunCmd({"ip", "netns", "del", ns});
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // ns names are tag+"a"/"b"+id, veth names tag+"va"/"vb"+id. underlay is
  // an IPv4 /24 ("100.64.7.0/24").
  void Make(const std::string& tag, const std::string& underlay = "198.18.0.0/24") {
    std::string base = underlay.substr(0, underlay.rfind('.') + 1);
    addr_a = base + "1";
    addr_b = base + "2";
    static int counter = 0;
    id = std::to_string(getpid() % 100000) + std::to_string(counter++);
    ns_a = tag + "a" + id;
    ns_b = tag + "b" + id;
    veth_a = tag + "va" + id;
    veth_b = tag + "vb" + id;
    std::string tmpl = "/tmp/" + tag + "netns.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    for (const auto& ns : {ns_a, ns_b}) {
      ASSERT_TRUE(RunCmd({"ip", "netns", "add", ns}).ok());
      made_ns_.push_back(ns);
      ASSERT_TRUE(RunCmd({"ip", "-n", ns, "link", "set", "lo", "up"}).ok());
    }
    ASSERT_TRUE(
        RunCmd({"ip", "link", "add", veth_a, "netns", ns_a, "type", "veth", "peer", "name", veth_b, "netns", ns_b})
            .ok());
    ASSERT_TRUE(RunCmd({"ip", "-n", ns_a, "addr", "add", addr_a + "/24", "dev", veth_a}).ok());
    ASSERT_TRUE(RunCmd({"ip", "-n", ns_b, "addr", "add", addr_b + "/24", "dev", veth_b}).ok());
    ASSERT_TRUE(RunCmd({"ip", "-n", ns_a, "link", "set", veth_a, "up"}).ok());
    ASSERT_TRUE(RunCmd({"ip", "-n", ns_b, "link", "set", veth_b, "up"}).ok());
  }

  std::string id, ns_a, ns_b, veth_a, veth_b, dir;
  std::string addr_a, addr_b;  // the two ends' addresses, without length

 private:
  std::vector<std::string> made_ns_;
};

}  // namespace kavri::base::testutil
