/*
 * Sorts received datagrams by type byte and size, and finds the addresses and length of inner IP
 * packets. Neither function copies: the parsed pointers lead into the caller's buffer, which must
 * outlive them.
 */
#include "internal/wireguard/messages.h"

namespace kavri::wireguard {

MessageKind ClassifyMessage(std::span<const uint8_t> p) {
  if (p.size() < 4 || p[1] != 0 || p[2] != 0 || p[3] != 0) return MessageKind::kInvalid;
  switch (p[0]) {
    case kMessageInitiation:
      return p.size() == kInitiationSize ? MessageKind::kInitiation : MessageKind::kInvalid;
    case kMessageResponse:
      return p.size() == kResponseSize ? MessageKind::kResponse : MessageKind::kInvalid;
    case kMessageCookieReply:
      return p.size() == kCookieReplySize ? MessageKind::kCookieReply : MessageKind::kInvalid;
    case kMessageTransport:
      return p.size() >= kTransportMinSize ? MessageKind::kTransport : MessageKind::kInvalid;
    default:
      return MessageKind::kInvalid;
  }
}

bool ParseInnerPacket(std::span<const uint8_t> p, InnerPacket* out) {
  if (p.empty()) return false;
  switch (p[0] >> 4) {
    case 4: {
      if (p.size() < 20) return false;
      size_t len = size_t(p[2]) << 8 | p[3];
      // Padding may follow the packet, so a shorter claim passes: total length 84 in a 96-byte
      // buffer gives 84.
      if (len < 20 || len > p.size()) return false;
      out->family = 4;
      out->src = p.data() + 12;
      out->dst = p.data() + 16;
      out->length = len;
      return true;
    }
    case 6: {
      if (p.size() < 40) return false;
      // IPv6 counts only what follows its 40-byte fixed header, so a field of 60 gives length 100.
      size_t len = (size_t(p[4]) << 8 | p[5]) + 40;
      if (len > p.size()) return false;
      out->family = 6;
      out->src = p.data() + 8;
      out->dst = p.data() + 24;
      out->length = len;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace kavri::wireguard
