// What the forwarding loop needs of the system: a clock, random numbers,
// UDP and TCP sockets and a wait on them. The forwarder runs on SystemIo;
// its tests drive the same loop through a fake clock and fake sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "internal/netx/addr.h"

namespace kavri::magicdns {

class ForwardIo {
 public:
  using Clock = std::chrono::steady_clock;
  // A handle that is ready: readable, writable (TCP), or with an error
  // (a UDP socket's error queue, a TCP connection's failure).
  struct Event {
    int handle = -1;
    bool in = false, out = false, err = false;
  };
  struct Datagram {
    std::span<const uint8_t> bytes;
    netx::AddrPort from;
  };
  // A datagram the destination refused (port unreachable), with the ID it
  // carried.
  struct Refusal {
    netx::AddrPort to;
    uint16_t id = 0;
  };
  // A read or write of a TCP connection: bytes moved, 0 for nothing now
  // (would block), -1 for closed or failed.
  using IoResult = long;

  virtual ~ForwardIo() = default;

  virtual Clock::time_point Now() = 0;
  virtual uint32_t Random() = 0;
  // Waits for events until timeout (none: until an event or Wake) and
  // appends them to out.
  virtual void Wait(std::optional<Clock::duration> timeout, std::vector<Event>& out) = 0;
  // Ends a Wait in progress, from any thread.
  virtual void Wake() = 0;

  // A non-blocking UDP socket of the family (AF_INET, AF_INET6), bound at
  // its first send to a port the kernel draws at random, watched for reads
  // and errors; rcvbuf > 0 sizes its receive buffer. -1 when none can be
  // opened.
  virtual int OpenUDP(int family, int rcvbuf) = 0;
  // A forward's own UDP socket as OpenUDP opens it, but not watched until
  // Watch: it may be opened and sent from before the forwarder's table
  // knows it, and what comes to it waits in it until then.
  virtual int OpenUnwatched(int family) = 0;
  // Watches a socket of OpenUnwatched for reads and errors; false when it
  // cannot be.
  virtual bool Watch(int handle) = 0;
  // false when the datagram cannot be sent (a full buffer counts as sent:
  // it is lost as the network might lose it).
  virtual bool SendTo(int handle, const netx::AddrPort& to, std::span<const uint8_t> msg) = 0;
  // Up to a batch of the datagrams waiting on handle; valid until the next
  // call.
  virtual std::span<const Datagram> Receive(int handle) = 0;
  virtual std::vector<Refusal> Refused(int handle) = 0;

  // A non-blocking TCP connection being made, watched for reads and
  // writes; -1 when it cannot be started.
  virtual int Connect(const netx::AddrPort& to) = 0;
  virtual IoResult Write(int handle, std::span<const uint8_t> bytes) = 0;
  virtual IoResult Read(int handle, std::span<uint8_t> into) = 0;
  // Whether the connection is watched for writes too.
  virtual void WatchWrite(int handle, bool on) = 0;

  virtual void Close(int handle) = 0;
};

// The real thing: epoll, the kernel's sockets, the steady clock.
// nullptr when epoll or its eventfd cannot be made.
std::unique_ptr<ForwardIo> NewSystemIo();

}  // namespace kavri::magicdns
