// The real tunnel of the root tests, started inside a test's namespace.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/netns_testutil.h"
#include "internal/wg/tunnel.h"
#include "internal/wg/userspace.h"

namespace kavri::agent {

// A Userspace device started and stopped inside the namespace ns (the
// agent runs its tunnel calls on threads of their own, which would
// otherwise make the device and its socket in the host's namespace).
class netnsTunnel final : public wg::Tunnel {
 public:
  netnsTunnel(std::string ns, std::shared_ptr<wg::Userspace> inner) : ns_(std::move(ns)), inner_(std::move(inner)) {}
  std::shared_ptr<wg::DualBind> Bind() override { return inner_->Bind(); }
  int EffectiveMTU() override { return inner_->EffectiveMTU(); }
  bool IsRunning() override { return inner_->IsRunning(); }
  std::string Name() override { return inner_->Name(); }
  base::Result<wg::PeerStats> PeerStats(const std::string& k) override { return inner_->PeerStats(k); }
  base::Result<std::vector<wg::PeerInfo>> Peers() override { return inner_->Peers(); }
  base::Result<bool> SetPeers(const std::vector<wg::Peer>& peers) override { return inner_->SetPeers(peers); }
  base::Status Start() override {
    base::Status st;
    base::testutil::InNetns(ns_, [&] { st = inner_->Start(); });
    return st;
  }
  base::Status Stop() override { return inner_->Stop(); }

 private:
  std::string ns_;
  std::shared_ptr<wg::Userspace> inner_;
};

}  // namespace kavri::agent
