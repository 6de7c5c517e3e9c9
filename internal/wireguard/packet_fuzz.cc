// Arbitrary datagrams into the receive path, handshake messages included.
// An input that starts with 0xFE is instead a mask over a genuine
// initiation from the configured peer, so that mutations reach past the
// cryptography into the handshake and session code.
#include <cstring>

#include "internal/wireguard/fuzz_util.h"

using namespace kavri::wireguard;

namespace {

struct Fixture {
  fuzzing::FuzzDevice us;
  // The peer, configured the other way round, makes genuine initiations.
  std::shared_ptr<DeviceImpl> them;
  std::shared_ptr<Peer> them_to_us;
  EndpointPtr ep = *fuzzing::NullBind().ParseEndpoint("198.18.0.2:51820");

  Fixture() {
    us.Configure();
    (void)us.dev->Up();
    DeviceOptions opts;
    opts.manual_timers = true;
    opts.clock = us.clock;
    them = std::make_shared<DeviceImpl>(std::make_shared<fuzzing::NullTun>(), std::make_shared<fuzzing::NullBind>(),
                                        Logger(), opts);
    (void)them->IpcSet("private_key=" + kavri::base::HexEncode(us.peer_private) + "\npublic_key=" +
                       kavri::base::HexEncode(us.public_key) + "\nendpoint=198.18.0.1:51820\nallowed_ip=10.0.0.1/32\n");
    (void)them->Up();
    them_to_us = them->peers_.front();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  std::vector<uint8_t> pkt(data, data + size);
  if (size > 0 && data[0] == 0xFE) {
    // Time moves on so that neither the flood limit nor the timestamp
    // check refuses the next genuine initiation.
    f->us.clock->Advance(std::chrono::seconds(1));
    pkt.assign(kInitiationSize, 0);
    {
      std::lock_guard lock(f->them_to_us->handshake_mu);
      if (!f->them->CreateInitiation(f->them_to_us, f->us.peer_public, pkt.data())) return 0;
    }
    f->them_to_us->cookies.AddMacs(pkt, f->us.clock->Now());
    for (size_t i = 1; i < size && i <= pkt.size(); i++) pkt[i - 1] ^= data[i];
  } else if ((size == kInitiationSize && data[0] == kMessageInitiation) ||
             (size == kResponseSize && data[0] == kMessageResponse)) {
    // A valid MAC1 lets the input reach the handshake itself.
    Mac mac = Blake2sMac(MacKeys::For(f->us.public_key).mac1_key, std::span(pkt).first(size - 2 * kMacLen));
    memcpy(pkt.data() + size - 2 * kMacLen, mac.data(), kMacLen);
  }
  InnerPacket inner;
  (void)ParseInnerPacket(pkt, &inner);
  DeviceImpl::ReceiveBatch batch;
  f->us.dev->HandleDatagram(pkt, f->ep, f->us.dev->clock().Now(), batch);
  f->us.dev->FlushToTun(batch);
  HandshakeJob job;
  while (f->us.dev->PopHandshake(job, /*wait=*/false)) f->us.dev->ProcessHandshake(job);
  return 0;
}
