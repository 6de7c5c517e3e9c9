// The device's inner side: a TUN interface read and written in batches.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/wireguard/fd.h"
#include "internal/wireguard/offload.h"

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

struct TunOptions {
  // Segmentation offloads (TSO, and USO where the kernel has it) when the
  // kernel accepts them; off gives one packet per read and write.
  bool offloads = true;
};

// A TUN interface from "/dev/net/tun" (IFF_TUN | IFF_NO_PI). The interface
// goes away when the handle is closed.
//
// With offloads the device carries a virtio-net header (IFF_VNET_HDR) and
// lets the kernel hand over TCP and UDP super-packets of up to 64 KiB: Read
// cuts them into plain IP packets, keeping segments that do not fit the
// caller's buffers for the next call, and Write merges runs of one TCP
// stream (and of one UDP flow, with USO) into super-packets. Callers see plain IP packets either way.
class LinuxTun final : public Tun {
 public:
  // Packets per Read: two TSO super-packets of a 1420-byte MTU (about 45
  // segments each), so per-batch costs (the poll, the readers' turns, one
  // sendmmsg) are shared by more packets.
  static constexpr size_t kBatchSize = 128;

  // Creates (or attaches to) the interface `name` with `mtu`. Needs the
  // network-administration capability. Offloads the kernel refuses are left
  // off: USO refused keeps TSO, TSO refused means no virtio-net header.
  static base::Result<std::unique_ptr<LinuxTun>> Create(const std::string& name, int mtu, TunOptions options = {});
  ~LinuxTun() override;

  base::Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override;
  base::Status Write(std::span<const std::span<const uint8_t>> packets) override;
  int Mtu() const override { return mtu_; }
  base::Result<std::string> Name() const override;
  base::Status Close() override;
  size_t BatchSize() const override { return kBatchSize; }

  // The offloads in use: "tso4 tso6 uso4 uso6", "tso4 tso6" or "none".
  std::string_view Offloads() const;

 private:
  enum class Offload { kNone, kTso, kTsoUso };
  LinuxTun(int fd, std::string name, int mtu, Offload offload);
  base::Status WriteCoalesced(std::span<const std::span<const uint8_t>> packets);

  SharedFd fd_;
  std::string name_;
  int mtu_;
  const Offload offload_;
  // Cleared when the kernel refuses a super-packet: from then on packets
  // are written one by one (still behind a header).
  std::atomic<bool> coalesce_{true};
  // The last read emptied the queue: the next one waits for the device to
  // be readable before it tries, rather than making a read that would only
  // say "nothing yet" (one system call less each time an idle device wakes).
  std::atomic<bool> drained_{false};

  // Read with offloads: one super-packet at a time and the segments of it
  // not yet handed out. The buffer is allocated once, with the device.
  std::mutex read_mu_;
  std::unique_ptr<uint8_t[]> read_buf_;
  offload::Segmenter segmenter_;  // guarded by read_mu_
  size_t next_segment_ = 0;       // guarded by read_mu_
};

}  // namespace kavri::wireguard
