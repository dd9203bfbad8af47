// What one peer, or many, can make the real server owe or keep: the bytes
// sent back to an address that never answers, the early messages all peers
// hold together, and one acknowledgement of the largest size a datagram
// carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/sanitizers.h"
#include "support/test_client.h"
#include "support/udp.h"

namespace krv::test {
namespace {

using std::chrono::milliseconds;

// The largest UDP payload over IPv4.
constexpr std::size_t kMaxDatagram = 65507;

void Append(Bytes& datagram, const Bytes& message) {
  datagram.insert(datagram.end(), message.begin(), message.end());
}

int Occurrences(const std::string& text, const std::string& needle) {
  int count = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

class UdpBudgets : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    // Hundreds of peers of one address that never log in: room for all of
    // them, beyond the caps a public server keeps.
    ASSERT_TRUE(server_.Start({"--no-http", "--port", std::to_string(port_),
                               "--peers-per-address", "1000", "--peers-per-subnet", "1000"}))
        << server_.Log();
  }
  void TearDown() override { EXPECT_EQ(server_.Stop(), 0); }

  ServerProcess server_;
  std::uint16_t port_ = 0;
};

// ConnectionEstablished and then as many "ClientLogin" RPCs as the case asks
// (all of a 64 KiB datagram, or 85), from an address that never sends
// again. Three logins act (the rest are over the peer's allowance); every
// one is acknowledged. Whatever comes back until the server forgets the
// peer is at most three times the datagram, counted on the wire.
TEST_F(UdpBudgets, ADatagramFromAnAddressThatNeverAnswersGetsBackAtMostThreeTimesItsSize) {
  struct Case {
    const char* what;
    std::size_t logins;  // 0: as many as fit
  };
  const Case cases[] = {
      {"a full datagram of logins", 0},
      {"85 logins", 85},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UdpSocket victim;
    victim.SetReceiveBuffer(4 << 20);
    Bytes datagram = MakeSystemMsg(kSysEstablished, {});
    std::size_t logins = 0;
    for (std::uint16_t seq = 1; c.logins == 0 || seq <= c.logins; ++seq) {
      const Bytes login = MakeDataMsg(kMsgData, 17, seq, MakeRpc("ClientLogin", LoginArgs(seq)));
      if (datagram.size() + login.size() > kMaxDatagram) break;
      Append(datagram, login);
      ++logins;
    }
    const std::string drop = "peerNum=0: Reliable message timeout\n";
    const int drops_before = server_.CountInLog(drop);
    // Read on a thread of its own, so that no burst outruns the socket.
    std::atomic<bool> dropped{false};
    std::size_t back = 0;
    std::size_t datagrams_back = 0;
    std::size_t acks_back = 0;  // messages: several share a datagram
    std::thread reader([&] {
      while (true) {
        const auto got = victim.Receive(milliseconds(300));
        if (got) {
          back += got->size();
          ++datagrams_back;
          SplitDatagram(got->data(), got->size(), [&](const Msg& msg) {
            if (msg.type == kMsgAck) ++acks_back;
          });
        } else if (dropped) {
          return;
        }
      }
    });
    victim.SendTo(port_, datagram);
    EXPECT_TRUE(server_.WaitForLog(drop, milliseconds(10000), drops_before + 1))
        << server_.Log().substr(0, 2000);
    dropped = true;
    reader.join();
    // At least the acknowledgements came.
    EXPECT_GE(acks_back, logins);
    EXPECT_LE(back + 28 * datagrams_back, 3 * (datagram.size() + 28))
        << datagram.size() << " bytes sent";
  }
}

// 300 established peers each send early messages on channel 20 up to the
// 256 KiB one peer may hold: 78 MB in all if every one were kept. Together
// they hold no more than 32 MiB; what is past that is acknowledged and
// dropped as a message outside the window is.
TEST_F(UdpBudgets, EarlyMessagesOfManyPeersStayWithinTheSharedBudget) {
  constexpr int kPeers = 300;
  constexpr int kMessagesPerPeer = 5;
  constexpr std::size_t kPayload = 52000;  // five fit in one peer's 256 KiB
  const long rss_before = ResidentKiB(server_.pid());
  ASSERT_GT(rss_before, 0);
  std::vector<std::unique_ptr<UdpSocket>> peers;
  std::array<std::uint8_t, 16> identity{};
  const Bytes payload(kPayload, 0x5a);
  for (int p = 0; p < kPeers; ++p) {
    peers.push_back(std::make_unique<UdpSocket>());
    UdpSocket& peer = *peers.back();
    peer.SendTo(port_, MakeSystemMsg(kSysConnect, MakeConnectBody(1, identity)));
    ASSERT_TRUE(peer.Receive(milliseconds(3000))) << p;  // the reply
    peer.SendTo(port_, MakeSystemMsg(kSysEstablished, {}));
    ASSERT_TRUE(peer.Receive(milliseconds(3000))) << p;  // the greeting
    peer.SendTo(port_, MakeAck(0, 17, 1));
    // Sequence 1 never comes; each early message waits for its ack, so the
    // server's receive buffer is never overrun.
    for (std::uint16_t seq = 2; seq < 2 + kMessagesPerPeer; ++seq) {
      peer.SendTo(port_, MakeDataMsg(kMsgData, 20, seq, payload));
      ASSERT_TRUE(peer.Receive(milliseconds(3000))) << p << " " << seq;
    }
  }
  const long rss_after = ResidentKiB(server_.pid());
  EXPECT_GT(server_.CountInLog("[krvserv] RPC confiável ignorado: ch=20 seq="), 0);
  EXPECT_EQ(server_.CountInLog("descartado"), 0);
  if (!kThreadSanitizer) {
    EXPECT_LT(rss_after - rss_before, 48 * 1024) << rss_before << " KiB -> " << rss_after << " KiB";
  }
  // Every peer is still there and answers.
  for (int p = 0; p < kPeers; p += 50) {
    peers[static_cast<std::size_t>(p)]->SendTo(port_, MakeSystemMsg(kSysPing, Bytes(8, 1)));
    const auto pong = peers[static_cast<std::size_t>(p)]->Receive(milliseconds(3000));
    ASSERT_TRUE(pong) << p;
    EXPECT_EQ((*pong)[4], kSysPong);
  }
}

// Two hundred answers awaiting acknowledgement, then one datagram of
// 21,835 acknowledgement entries, those two hundred among them: the server
// answers a ping right after it and never repeats an answer again.
TEST_F(UdpBudgets, TheLargestAcknowledgementClearsWhatItNames) {
  TestClient client(port_);
  ASSERT_TRUE(client.Handshake(1));
  // The greeting's acknowledgement has gone once this returns, and the
  // Probe goes behind it: once the server has logged the Probe, nothing it
  // sent before is awaiting acknowledgement, and every answer from here on
  // is one of the test's.
  client.set_auto_ack(false);
  client.SendRpc("Probe");
  ASSERT_TRUE(server_.WaitForLog("[krvserv] unhandled RPC Probe\n"));
  constexpr int kAnswers = 200;
  Bytes requests;
  std::uint16_t seq = client.NextSeq();
  for (int i = 0; i < kAnswers; ++i) {
    Bytes uid;
    AppendI64(uid, i + 1);
    Append(requests, MakeDataMsg(kMsgData, 17, seq++, MakeRpc("PlayerStatus", uid)));
  }
  client.SendRaw(requests);
  ASSERT_TRUE(server_.WaitForLog("-> RPC PlayerStatus client=-1", milliseconds(5000), kAnswers));
  Bytes entries;
  for (std::uint32_t i = 0; entries.size() + 3 <= kMaxDatagram - 6; ++i) {
    // The answers went out as 2 .. 201; the rest names nothing pending.
    const auto named = static_cast<std::uint16_t>(i < kAnswers ? 2 + i : 1000 + i);
    entries.push_back(i % 2 == 0 || i < kAnswers ? 17 : 18);
    AppendU16(entries, named);
  }
  const Bytes ack = MakeDataMsg(kMsgAck, 0, 0, entries);
  ASSERT_LE(ack.size(), kMaxDatagram);
  client.SendRaw(ack);
  // The pong comes after the acknowledgement was applied.
  ASSERT_TRUE(client.Ping(milliseconds(5000)));
  const int repeated = server_.CountInLog("retransmitindo");
  // One more answer, never acknowledged: its first repetition shows that
  // the server's retransmission timer has run past its interval since the
  // acknowledgement, and every repetition since is of that answer alone.
  Bytes uid;
  AppendI64(uid, 9999);
  client.SendRpcWithSeq("PlayerStatus", uid, 17, seq);
  const std::string marker = "retransmitindo RPC: ch=17 seq=202 attempt=2\n";
  ASSERT_TRUE(server_.WaitForLog(marker, milliseconds(5000))) << server_.Log().substr(server_.Log().size() - 3000);
  // Both counts from one reading, so that a repetition written between two
  // readings cannot count as a stray one.
  const std::string log = server_.Log();
  EXPECT_EQ(Occurrences(log, "retransmitindo") -
                Occurrences(log, "retransmitindo RPC: ch=17 seq=202 "),
            repeated)
      << log.substr(log.size() - std::min<std::size_t>(log.size(), 3000));
  EXPECT_EQ(server_.CountInLog("ACK malformado"), 0);
  EXPECT_TRUE(client.Ping(milliseconds(5000)));
}

// Sources that each ask once, in their first datagram, for the status of a
// platform id of 60 KB: none is echoed (a platform id is short), so the
// server owes them their greetings alone. Echoed whole, 50,000 of them made
// it hold 3 GB; 2,000 here would have been some 120 MB. A client asking
// with a real id is answered as before.
TEST_F(UdpBudgets, HugePlatformIdsAreNotEchoed) {
  constexpr int kSources = 2000;
  const long rss_before = ResidentKiB(server_.pid());
  ASSERT_GT(rss_before, 0);
  Bytes args;
  AppendString(args, std::string(60000, 'p'));
  AppendI32(args, 0);
  Bytes datagram = MakeSystemMsg(kSysEstablished, {});
  Append(datagram, MakeDataMsg(kMsgData, 17, 1, MakeRpc("PlayerStatusByPlatformID", args)));
  std::size_t biggest_answer = 0;
  for (int i = 0; i < kSources; ++i) {
    UdpSocket source;
    source.SendTo(port_, datagram);
    // The acknowledgement and the greeting; nothing as long as the id.
    while (const auto got = source.Receive(milliseconds(i % 500 == 0 ? 200 : 0))) {
      biggest_answer = std::max(biggest_answer, got->size());
    }
  }
  const long rss_after = ResidentKiB(server_.pid());
  EXPECT_LT(biggest_answer, 100u);
  // AddressSanitizer keeps what was freed (each 60 KB datagram's copy) in
  // quarantine for a while: only a plain build's size tells.
  if (!kThreadSanitizer && !kAddressSanitizer) {
    EXPECT_LT(rss_after - rss_before, 48 * 1024) << rss_before << " KiB -> " << rss_after << " KiB";
  }
  TestClient client(port_);
  ASSERT_TRUE(client.Handshake(1));
  Bytes short_id;
  AppendString(short_id, "76561198000000000");
  AppendI32(short_id, 0);
  client.SendRpc("PlayerStatusByPlatformID", short_id);
  EXPECT_TRUE(client.WaitRpc("PlayerStatus"));
}

}  // namespace
}  // namespace krv::test
