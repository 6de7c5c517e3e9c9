// A device for fuzz targets: no tasks, a bind and a TUN device that drop
// everything, one configured peer.
#pragma once

#include <memory>

#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/wireguard/device_impl.h"
#include "internal/wireguard/udp_bind.h"

namespace kavri::wireguard::fuzzing {

class NullBind final : public Bind {
 public:
  // Echoes the requested port without opening a socket, so several devices can use the same port
  // in one process.
  base::Result<BindOpened> Open(uint16_t port) override { return BindOpened{{}, port}; }
  base::Status Close() override { return base::Ok(); }
  base::Status SetMark(uint32_t) override { return base::Ok(); }
  base::Status Send(std::span<const std::span<const uint8_t>>, const Endpoint&) override { return base::Ok(); }
  // Endpoint text still goes through the real UDP parser, so malformed addresses are rejected or
  // accepted as that code decides, though Send then drops the packets.
  base::Result<EndpointPtr> ParseEndpoint(std::string_view text) override { return UdpBind().ParseEndpoint(text); }
  size_t BatchSize() const override { return 1; }
};

class NullTun final : public Tun {
 public:
  base::Result<size_t> Read(std::span<std::span<uint8_t>>, std::span<size_t>, size_t) override {
    // Fails at once instead of blocking, so no packet ever enters through this device.
    return base::Fail(base::kErrClosed);
  }
  base::Status Write(std::span<const std::span<const uint8_t>>) override { return base::Ok(); }
  int Mtu() const override { return 1420; }
  base::Result<std::string> Name() const override { return std::string("null0"); }
  base::Status Close() override { return base::Ok(); }
  size_t BatchSize() const override { return 1; }
};

struct FuzzDevice {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<DeviceImpl> dev;
  Key private_key{};
  Key public_key{};
  Key peer_private{};
  Key peer_public{};

  // Builds the device but leaves it without keys or a peer until Configure is called. The fake
  // clock is shared with the options, so a target can reach the device's clock through `clock`.
  FuzzDevice() {
    DeviceOptions opts;
    opts.manual_timers = true;
    opts.clock = clock;
    dev = std::make_shared<DeviceImpl>(std::make_shared<NullTun>(), std::make_shared<NullBind>(), Logger(), opts);
    // Fixed bytes rather than random keys, so both key pairs are the same in every run and an
    // input can be replayed.
    private_key.fill(0x11);
    public_key = PublicFromPrivate(private_key);
    peer_private.fill(0x22);
    peer_public = PublicFromPrivate(peer_private);
  }
  // Our key and one peer at 198.18.0.2:51820 owning 10.0.0.2/32.
  void Configure() {
    (void)dev->IpcSet("private_key=" + base::HexEncode(private_key) + "\nreplace_peers=true\npublic_key=" +
                      base::HexEncode(peer_public) + "\nendpoint=198.18.0.2:51820\nallowed_ip=10.0.0.2/32\n");
  }
};

}  // namespace kavri::wireguard::fuzzing
