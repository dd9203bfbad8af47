// The main loop in process, without a socket or a clock: a ServerCtx whose
// sink records every datagram, the timers of a turn and the intake of a
// datagram run at a time the test sets, and scripted game clients that
// speak the protocol to it as the real client does (numbered reliable RPCs,
// one acknowledgement message per message received).
//
//   LoopHarness loop;
//   ScriptedClient& c = loop.AddClient(41000);
//   c.Connect(1);  c.Establish();  c.AckAll();
//   c.SendRpc("ClientLogin", args);
//   loop.Turn();                        // 50 ms later
//   auto got = c.Received();            // every datagram sent to it
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "lobby/server_ctx.h"
#include "main/message_handler.h"
#include "protocol/protocol.h"
#include "support/recorder_sink.h"

namespace krv::test {

class ScriptedClient;

// One datagram of `count` "PlayerStatus" requests, reliable on channel 17
// with sequence numbers 1 to `count` (uids the same): enough of them
// overflow a peer's send queue.
Bytes PlayerStatusRequests(std::uint16_t count);

class LoopHarness {
 public:
  LoopHarness();
  ~LoopHarness();

  // One datagram from `from`, handled at the current time.
  void Receive(const sockaddr_in& from, const Bytes& datagram);
  // The timers of a turn at `advance` seconds after the current time.
  void Turn(double advance = 0.05);
  ScriptedClient& AddClient(std::uint16_t port, std::uint8_t host = 1);

  RecorderSink sink;
  ServerCtx ctx;
  ServerIdentity server;
  double now = 100;

 private:
  std::vector<std::unique_ptr<ScriptedClient>> clients_;
};

class ScriptedClient {
 public:
  ScriptedClient(LoopHarness& loop, const sockaddr_in& addr) : loop_(loop), addr_(addr) {}

  // Connect with identity 00 01 .. 0f; reliable numbering on channel 17
  // starts at the peer number.
  void Connect(std::int32_t peer_num);
  void Establish();
  // One RPC as the next reliable message on channel 17; returns its seq.
  std::uint16_t SendRpc(std::string_view name, const Bytes& args = {});
  // Acknowledges every reliable message received and not yet acknowledged:
  // one acknowledgement message each, all in one datagram, so that a burst
  // of RPCs does not run the client into the rate limit.
  void AckAll();

  // Every datagram sent to this client, in send order.
  std::vector<Bytes> Received() const { return loop_.sink.To(addr_); }
  const sockaddr_in& addr() const { return addr_; }

 private:
  LoopHarness& loop_;
  sockaddr_in addr_;
  std::uint16_t next_seq_ = 1;
  std::uint16_t next_ack_seq_ = 0;
  std::size_t acked_through_ = 0;  // datagrams already looked at by AckAll
};

}  // namespace krv::test
