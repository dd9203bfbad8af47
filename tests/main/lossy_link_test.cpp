// A client on a link that loses one datagram in ten each way, in process
// with the recording sink and the test's clock: it logs in, queues and
// reaches "BeginMatch" without being dropped, and every retransmission the
// server logs is a copy that went out (none held back and logged as sent).
// The client acknowledges what reaches it, one acknowledgement message per
// message, all in one datagram a turn, and repeats its own requests every
// half second until they are acknowledged.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lobby/rpc_args.h"
#include "lobby/rpc_reader.h"
#include "support/loop_harness.h"
#include "support/test_client.h"

namespace krv::test {
namespace {

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// The same losses on every run.
class Losses {
 public:
  explicit Losses(std::uint32_t seed) : state_(seed) {}
  bool Lost() {
    state_ = state_ * 1664525u + 1013904223u;
    return (state_ >> 8) % 10 == 0;
  }

 private:
  std::uint32_t state_;
};

struct LossyRun {
  bool began = false;
  bool dropped = false;
  int logged_retransmissions = 0;
  int copies_beyond_the_first = 0;  // on the wire to the client, its losses included
  int copies_lost = 0;
};

LossyRun RunLossyClient(std::uint32_t seed) {
  LoopHarness loop;
  loop.ctx.bot_fill_interval = 0.2;
  loop.ctx.selection_timeout = 2;
  loop.ctx.launch_delay = 1;
  const sockaddr_in me = LoopbackAddress(46000, 3);
  Losses up(seed);
  Losses down(seed * 7 + 1);
  LossyRun run;
  const auto send = [&](const Bytes& datagram) {
    if (!up.Lost()) loop.Receive(me, datagram);
  };

  struct Outgoing {
    Bytes message;
    double last_sent = -1;
  };
  std::map<std::uint16_t, Outgoing> unacknowledged;  // by seq
  std::uint16_t next_seq = 1;
  std::uint16_t next_ack_seq = 0;
  const auto request = [&](const std::string& name, const Bytes& args) {
    unacknowledged[next_seq] = {MakeDataMsg(kMsgData, 17, next_seq, MakeRpc(name, args)), -1};
    ++next_seq;
  };
  std::set<std::uint16_t> received_seqs;
  std::size_t looked_at = 0;
  bool connected = false;
  bool established = false;
  bool logged_in = false;
  bool queued = false;
  std::array<std::uint8_t, 16> identity{};
  Bytes match_type;
  AppendI32(match_type, 1);

  ::testing::internal::CaptureStderr();
  double last_handshake = -1;
  for (int turn = 0; turn < 1200 && !run.began; ++turn) {
    loop.Turn();
    // The handshake, repeated each half second until it is answered.
    if (!established && loop.now - last_handshake >= 0.5) {
      last_handshake = loop.now;
      Bytes hello = MakeSystemMsg(kSysConnect, MakeConnectBody(1, identity));
      if (connected) hello = MakeSystemMsg(kSysEstablished, {});
      send(hello);
    }
    Bytes acks;
    const std::vector<Bytes> got = loop.sink.To(me);
    for (; looked_at < got.size(); ++looked_at) {
      const Bytes& datagram = got[looked_at];
      bool lost = down.Lost();
      SplitDatagram(datagram.data(), datagram.size(), [&](const Msg& msg) {
        if (msg.type == kMsgData && msg.channel == 17) run.copies_lost += lost ? 1 : 0;
        if (lost) return;
        if (msg.type == kMsgSystem && msg.len > 0 && msg.data[0] == kSysConnectReply) {
          connected = true;
          last_handshake = -1;
        } else if (msg.type == kMsgSystem && msg.len > 0 && msg.data[0] == kSysDisconnect) {
          run.dropped = true;
        } else if (msg.type == kMsgAck) {
          for (std::uint32_t i = 0; i + 3 <= msg.len; i += 3) {
            unacknowledged.erase(static_cast<std::uint16_t>(msg.data[i + 1] | msg.data[i + 2] << 8));
          }
        } else if (msg.type == kMsgData && msg.channel == 17) {
          Append(acks, MakeAck(next_ack_seq++, 17, msg.seq));
          if (!received_seqs.insert(msg.seq).second) return;
          std::string name;
          R reader(nullptr, 0);
          if (!DecodeRpcName(msg.data, msg.len, name, reader)) return;
          if (name == "VersionCheck") established = true;
          if (name == "BeginMatch" || name == "BeginOfflineBotMatch") run.began = true;
        }
      });
    }
    if (established && !logged_in) {
      request("ClientLogin", LoginArgs(3000));
      logged_in = true;
    }
    if (established && logged_in && !queued && received_seqs.size() >= 4) {
      request("JPR", match_type);
      queued = true;
    }
    for (auto& [seq, out] : unacknowledged) {
      if (out.last_sent >= 0 && loop.now - out.last_sent < 0.5) continue;
      Append(acks, out.message);
      out.last_sent = loop.now;
    }
    if (!acks.empty()) send(acks);
    if (run.dropped) break;
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (std::size_t at = log.find("retransmitindo RPC"); at != std::string::npos;
       at = log.find("retransmitindo RPC", at + 1)) {
    ++run.logged_retransmissions;
  }
  // Every copy the server put on the wire, by seq, the last turn's too.
  std::map<std::uint16_t, int> copies_of;
  for (const Bytes& datagram : loop.sink.To(me)) {
    SplitDatagram(datagram.data(), datagram.size(), [&](const Msg& msg) {
      if (msg.type == kMsgData && msg.channel == 17) ++copies_of[msg.seq];
    });
  }
  for (const auto& [seq, copies] : copies_of) run.copies_beyond_the_first += copies - 1;
  return run;
}

TEST(LossyLink, AClientAtTenPercentLossEachWayReachesItsMatchAndEveryLoggedCopyWent) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const LossyRun run = RunLossyClient(seed);
    EXPECT_TRUE(run.began);
    EXPECT_FALSE(run.dropped);
    EXPECT_GT(run.copies_lost, 0);
    EXPECT_EQ(run.logged_retransmissions, run.copies_beyond_the_first);
  }
}

}  // namespace
}  // namespace krv::test
