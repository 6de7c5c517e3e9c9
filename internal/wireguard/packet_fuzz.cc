// Arbitrary datagrams into the receive path, handshake messages included.
#include <cstring>

#include "internal/wireguard/fuzz_util.h"

using namespace kavri::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::FuzzDevice* f = [] {
    auto* d = new fuzzing::FuzzDevice();
    d->Configure();
    (void)d->dev->Up();
    return d;
  }();
  static EndpointPtr ep = *fuzzing::NullBind().ParseEndpoint("198.18.0.2:51820");
  std::vector<uint8_t> pkt(data, data + size);
  // A valid MAC1 lets the input reach the handshake itself.
  if ((size == kInitiationSize && data[0] == kMessageInitiation) ||
      (size == kResponseSize && data[0] == kMessageResponse)) {
    Mac mac = Blake2sMac(MacKeys::For(f->public_key).mac1_key, std::span(pkt).first(size - 2 * kMacLen));
    memcpy(pkt.data() + size - 2 * kMacLen, mac.data(), kMacLen);
  }
  InnerPacket inner;
  (void)ParseInnerPacket(pkt, &inner);
  DeviceImpl::ReceiveBatch batch;
  f->dev->HandleDatagram(pkt, ep, f->dev->clock().Now(), batch);
  f->dev->FlushToTun(batch);
  HandshakeJob job;
  while (f->dev->PopHandshake(job, /*wait=*/false)) f->dev->ProcessHandshake(job);
  return 0;
}
