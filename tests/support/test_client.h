// A game client for end-to-end tests: speaks the server's UDP protocol over a
// real socket on 127.0.0.1 the way the game's own client does.
//
//   TestClient client(server_port);
//   ASSERT_TRUE(client.Handshake(7));        // Connect, ConnectionEstablished,
//                                            // wait for "VersionCheck"
//   client.SendRpc("ClientLogin", args);     // reliable, channel 17
//   auto reply = client.WaitRpc("PartySize");
//   ASSERT_TRUE(reply);
//   R r = reply->Args();                     // decode the arguments
//
// What it does for you:
// - A background thread receives every datagram (joined by the destructor).
//   Every reliable message from the server is acknowledged (unless
//   set_auto_ack(false)), retransmitted copies are dropped, and messages are
//   released in sequence order per channel, as the game client does.
// - Reliable sends are numbered per channel: channel 17 starts at the low 16
//   bits of the peer number given to Connect, every other channel at 1.
//   Connect (and a Disconnect received from the server) starts the numbering
//   and the receive side over.
// - Every datagram it sends (acknowledgements included) goes through one
//   pacer that keeps it at most 30 datagrams in any one-second span, below
//   the server's limit of 40 per peer.
// - Every wait is bounded by its timeout; nothing here blocks forever.
//
// Misbehaving on purpose: set_auto_ack(false) never acknowledges;
// SendRpcWithSeq() picks the sequence number (out of order, repeats, gaps)
// without touching the numbering; set_duplicate_sends(true) sends every data
// message twice in a row; SendRaw() sends any bytes as one datagram.
//
// Thread safety: all members may be called from the test's thread while the
// receive thread runs; one test thread per client is assumed.
#pragma once

#include <array>
#include <cstddef>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lobby/rpc_reader.h"
#include "protocol/protocol.h"
#include "support/udp.h"

namespace krv::test {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

inline constexpr milliseconds kDefaultWait{3000};

// One RPC received from the server, after deduplication and ordering.
struct ReceivedRpc {
  std::uint8_t channel = 0;
  std::uint16_t seq = 0;
  std::string name;
  Bytes payload;            // the whole RPC payload: flag, name, arguments
  std::size_t args_at = 0;  // offset of the first argument in payload

  // A reader positioned at the first argument (it points into payload).
  R Args() const { return R(payload.data(), payload.size(), args_at); }
  Bytes ArgBytes() const { return Bytes(payload.begin() + static_cast<std::ptrdiff_t>(args_at), payload.end()); }
};

// One system message received from the server: its id and body.
struct ReceivedSystem {
  std::uint8_t id = 0;
  Bytes body;
};

// One datagram exactly as it arrived, with its arrival time.
struct RawDatagram {
  Clock::time_point at;
  Bytes bytes;
};

// The Connect reply body (system message 2), decoded.
struct ConnectReply {
  std::array<std::uint8_t, 16> server_identity{};
  std::int32_t server_peer_num = 0;
  std::array<std::uint8_t, 16> identity{};
  std::int32_t peer_num = 0;
  std::array<double, 3> times{};
  Bytes body;  // the 64 bytes as received
};

inline constexpr std::string_view kProtocolName = "uLinkP2P 1.6";

// The body of a Connect request (after the id byte): varint text length, the
// text, 16 identity bytes, the peer number and 8 trailing bytes. `trailing`
// is the count of bytes after the text (28 is the right amount).
Bytes MakeConnectBody(std::int32_t peer_num, const std::array<std::uint8_t, 16>& identity,
                      std::string_view protocol = kProtocolName, std::size_t trailing = 28);

// "ClientLogin": uid, an opaque text, an int64 and two int32. Without the
// trailing int32 the call is one argument short.
Bytes LoginArgs(std::int64_t uid, bool complete = true);

class TestClient;
// In selection: a ship, a weapon, an avatar and an op (what readiness
// needs), then "ClientReady": the RPCs with their arguments, and sent.
std::vector<std::pair<std::string, Bytes>> LoadoutAndReadyRpcs();
void ChooseLoadoutAndReady(TestClient& client);

class TestClient {
 public:
  // `source`: the loopback address (host order) it sends from.
  explicit TestClient(std::uint16_t server_port, std::uint32_t source = 0x7f000001);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // ---- session
  // Sends Connect with this peer number (and identity 00 01 .. 0f unless
  // given) and waits for the Connect reply.
  std::optional<ConnectReply> Connect(std::int32_t peer_num, milliseconds timeout = kDefaultWait);
  std::optional<ConnectReply> Connect(std::int32_t peer_num,
                                      const std::array<std::uint8_t, 16>& identity,
                                      milliseconds timeout = kDefaultWait);
  // Sends ConnectionEstablished (no reply is expected).
  void Establish();
  // Connect, Establish and wait for the "VersionCheck" greeting (consumed).
  bool Handshake(std::int32_t peer_num, milliseconds timeout = kDefaultWait);
  // Sends Disconnect (system message 5).
  void Disconnect();
  // Sends a ping with these 8 bytes (or any body) without waiting.
  void SendPing(const Bytes& body);
  // Sends a ping and waits for the pong echoing it.
  bool Ping(milliseconds timeout = kDefaultWait);
  // Sends one system message with this id and body.
  void SendSystem(std::uint8_t id, const Bytes& body);

  // ---- RPCs to the server
  // Sends one RPC as a data message on the channel (16-31 reliable, with the
  // next sequence number of that channel; 0-15 unreliable, sequence 0).
  // Returns the sequence number used.
  std::uint16_t SendRpc(std::string_view name, const Bytes& args = {},
                        std::uint8_t channel = 17);
  // Any payload as the next numbered data message of the channel, as
  // SendRpc does; returns the sequence number used.
  std::uint16_t SendPayload(const Bytes& payload, std::uint8_t channel = 17);
  // Same, with an explicit sequence number; the channel's numbering is left
  // alone.
  void SendRpcWithSeq(std::string_view name, const Bytes& args, std::uint8_t channel,
                      std::uint16_t seq);
  // Any payload as one data message (type 1).
  void SendData(std::uint8_t channel, std::uint16_t seq, const Bytes& payload);
  // Any bytes as one datagram (paced like everything else).
  void SendRaw(const Bytes& datagram);
  // The sequence number the next SendRpc on the channel will use.
  std::uint16_t NextSeq(std::uint8_t channel = 17) const;

  // ---- what the server sent
  // Next not-yet-consumed RPC of this name; consumes it.
  std::optional<ReceivedRpc> WaitRpc(std::string_view name, milliseconds timeout = kDefaultWait);
  // Next not-yet-consumed RPC of any name; consumes it.
  std::optional<ReceivedRpc> WaitAnyRpc(milliseconds timeout = kDefaultWait);
  // Next not-yet-consumed system message with this id; consumes it.
  std::optional<ReceivedSystem> WaitSystem(std::uint8_t id, milliseconds timeout = kDefaultWait);
  // Waits until the server has acknowledged (channel, seq).
  bool WaitAck(std::uint8_t channel, std::uint16_t seq, milliseconds timeout = kDefaultWait);
  // Waits until at least `count` datagrams have arrived in all.
  bool WaitDatagrams(std::size_t count, milliseconds timeout = kDefaultWait);

  // Every RPC received so far in delivery order, consumed or not.
  std::vector<ReceivedRpc> Received() const;
  std::vector<std::string> ReceivedNames() const;
  int CountRpc(std::string_view name) const;
  // Every datagram received so far, retransmitted copies included.
  std::vector<RawDatagram> Datagrams() const;
  // Every (channel, seq) the server acknowledged, in arrival order.
  std::vector<std::pair<std::uint8_t, std::uint16_t>> AcksReceived() const;

  // ---- misbehaviour
  // Takes effect for what arrives after it returns: everything received
  // before (what a wait has already handed to the test among it) has had
  // its acknowledgement sent by then, so a message the test then sends
  // reaches the server behind that acknowledgement.
  void set_auto_ack(bool on);
  void set_duplicate_sends(bool on) { duplicate_sends_ = on; }

  std::uint16_t local_port() const { return socket_.local_port(); }
  std::int32_t peer_num() const;

 private:
  struct ChannelReceive {
    std::uint16_t expected = 1;
    std::map<std::uint16_t, Bytes> held;
  };

  void ReceiveLoop();
  void HandleDatagramLocked(const Bytes& datagram, std::vector<std::uint8_t>& acks);
  void DeliverLocked(std::uint8_t channel, std::uint16_t seq, Bytes payload);
  void ResetNumberingLocked(std::int32_t peer_num);
  void PacedSend(const Bytes& datagram);

  const std::uint16_t server_port_;
  UdpSocket socket_;

  // Held by the receive thread from taking datagrams in until their
  // acknowledgement is sent, and by set_auto_ack; guards auto_ack_. Taken
  // before mutex_, never the other way round.
  std::mutex ack_mutex_;
  bool auto_ack_ = true;
  std::atomic<bool> duplicate_sends_{false};
  std::atomic<bool> stop_{false};

  // Guards everything below; never held while sleeping in the pacer.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::int32_t peer_num_ = 0;
  std::map<std::uint8_t, std::uint16_t> next_send_seq_;
  std::map<std::uint8_t, ChannelReceive> receive_;
  std::uint16_t next_ack_seq_ = 0;
  std::uint64_t ping_counter_ = 0;
  std::vector<ReceivedRpc> rpcs_;
  std::vector<bool> rpc_consumed_;
  std::vector<ReceivedSystem> systems_;
  std::vector<bool> system_consumed_;
  std::vector<RawDatagram> datagrams_;
  std::vector<std::pair<std::uint8_t, std::uint16_t>> acks_;

  // Send times of the last second, for pacing; guarded by pace_mutex_.
  std::mutex pace_mutex_;
  std::deque<Clock::time_point> sent_at_;

  std::thread receiver_;
};

}  // namespace krv::test
