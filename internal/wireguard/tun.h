// The device's inner side: a TUN interface read and written in batches.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/wireguard/fd.h"

namespace kavri::wireguard {

class Tun {
 public:
  virtual ~Tun() = default;
  // Blocks until at least one packet is there, then reads up to bufs.size()
  // packets: packet i goes into bufs[i] from byte `offset` on, its length
  // into sizes[i]. Returns the count; base::kErrClosed after Close.
  virtual base::Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) = 0;
  // Writes each packet whole.
  virtual base::Status Write(std::span<const std::span<const uint8_t>> packets) = 0;
  virtual int Mtu() const = 0;
  virtual base::Result<std::string> Name() const = 0;
  // Wakes a blocked Read; idempotent; never blocks.
  virtual base::Status Close() = 0;
  virtual size_t BatchSize() const = 0;
};

// A TUN interface from "/dev/net/tun" (IFF_TUN | IFF_NO_PI). The interface
// goes away when the handle is closed.
class LinuxTun final : public Tun {
 public:
  static constexpr size_t kBatchSize = 64;

  // Creates (or attaches to) the interface `name` with `mtu`. Needs the
  // network-administration capability.
  static base::Result<std::unique_ptr<LinuxTun>> Create(const std::string& name, int mtu);
  ~LinuxTun() override;

  base::Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override;
  base::Status Write(std::span<const std::span<const uint8_t>> packets) override;
  int Mtu() const override { return mtu_; }
  base::Result<std::string> Name() const override;
  base::Status Close() override;
  size_t BatchSize() const override { return kBatchSize; }

 private:
  LinuxTun(int fd, std::string name, int mtu) : fd_(fd), name_(std::move(name)), mtu_(mtu) {}
  SharedFd fd_;
  std::string name_;
  int mtu_;
};

}  // namespace kavri::wireguard
