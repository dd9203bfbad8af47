// Reliable delivery through the real binary: in-order release with every
// message acknowledged, duplicates and the window edge, sequence wrap-around,
// acknowledgements that clear the send queue, retransmission to a client that
// never acknowledges and its drop, and delivery of RPCs to the lobby.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_client.h"

namespace krv::test {
namespace {

constexpr std::uint8_t kDisconnect = 5;

class Reliable : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    ASSERT_TRUE(server_.Start({"--no-http", "--port", std::to_string(port_)})) << server_.Log();
  }

  // Position of the line in the log, or npos.
  std::size_t LogPos(const std::string& line) const { return server_.Log().find(line); }

  ServerProcess server_;
  std::uint16_t port_ = 0;
};

std::vector<std::uint16_t> AckedOn(const TestClient& client, std::uint8_t channel) {
  std::vector<std::uint16_t> seqs;
  for (const auto& [ch, seq] : client.AcksReceived()) {
    if (ch == channel) seqs.push_back(seq);
  }
  return seqs;
}

TEST_F(Reliable, EarlyMessageHeldUntilTheGapIsFilled) {
  TestClient client(port_);
  ASSERT_TRUE(client.Handshake(2));
  client.SendRpcWithSeq("Probe1", {}, 20, 1);
  client.SendRpcWithSeq("Probe3", {}, 20, 3);
  ASSERT_TRUE(client.WaitAck(20, 3));
  // 3 is acknowledged at once but not delivered before 2 arrives.
  ASSERT_TRUE(server_.WaitForLog("[krvserv] RPC Probe1 client=-1 ch=20 seq=1\n"));
  EXPECT_EQ(LogPos("RPC Probe3"), std::string::npos);
  client.SendRpcWithSeq("Probe2", {}, 20, 2);
  ASSERT_TRUE(server_.WaitForLog("[krvserv] RPC Probe3 client=-1 ch=20 seq=3\n"));
  EXPECT_LT(LogPos("[krvserv] RPC Probe1 "), LogPos("[krvserv] RPC Probe2 client=-1 ch=20 seq=2\n"));
  EXPECT_LT(LogPos("[krvserv] RPC Probe2 "), LogPos("[krvserv] RPC Probe3 "));
  ASSERT_TRUE(client.WaitAck(20, 2));
  EXPECT_EQ(AckedOn(client, 20), (std::vector<std::uint16_t>{1, 3, 2}));
  EXPECT_EQ(server_.CountInLog("ignorado"), 0);
}

TEST_F(Reliable, DuplicatesAndMessagesOutsideTheWindowAreAcknowledgedAndDropped) {
  TestClient client(port_);
  ASSERT_TRUE(client.Handshake(1));
  client.set_duplicate_sends(true);
  const std::uint16_t seq = client.SendRpc("Twice");
  ASSERT_EQ(seq, 1);
  ASSERT_TRUE(server_.WaitForLog(
      "[krvserv] RPC confiável ignorado: ch=17 seq=1 expected=2 distance=-1\n"));
  client.set_duplicate_sends(false);
  EXPECT_EQ(server_.CountInLog("[krvserv] RPC Twice "), 1);
  EXPECT_EQ(server_.CountInLog("[krvserv] unhandled RPC Twice\n"), 1);

  // Channel 21 expects 1: 66 is one past the window, 65 its last slot.
  client.SendRpcWithSeq("TooFar", {}, 21, 66);
  client.SendRpcWithSeq("LastSlot", {}, 21, 65);
  ASSERT_TRUE(client.WaitAck(21, 65));
  EXPECT_TRUE(server_.WaitForLog(
      "[krvserv] RPC confiável ignorado: ch=21 seq=66 expected=1 distance=65\n"));
  EXPECT_EQ(server_.CountInLog("seq=65 expected"), 0);
  EXPECT_EQ(AckedOn(client, 17), (std::vector<std::uint16_t>{1, 1}));
  EXPECT_EQ(AckedOn(client, 21), (std::vector<std::uint16_t>{66, 65}));
}

TEST_F(Reliable, SequenceNumbersWrapAround) {
  TestClient client(port_);
  // Peer number 65535: the first RPC on channel 17 carries 65535, the next 0.
  ASSERT_TRUE(client.Handshake(65535));
  client.SendRpcWithSeq("AfterWrap", {}, 17, 0);
  ASSERT_TRUE(client.WaitAck(17, 0));
  client.SendRpcWithSeq("BeforeWrap", {}, 17, 65535);
  ASSERT_TRUE(server_.WaitForLog("[krvserv] RPC AfterWrap client=-1 ch=17 seq=0\n"));
  EXPECT_LT(LogPos("RPC BeforeWrap client=-1 ch=17 seq=65535\n"), LogPos("RPC AfterWrap "));
  // A late copy of 65535 lies behind the wrap.
  client.SendRpcWithSeq("BeforeWrap", {}, 17, 65535);
  EXPECT_TRUE(server_.WaitForLog(
      "[krvserv] RPC confiável ignorado: ch=17 seq=65535 expected=1 distance=-2\n"));
}

TEST_F(Reliable, AcknowledgementsClearTheSendQueue) {
  TestClient client(port_);
  client.set_auto_ack(false);
  ASSERT_TRUE(client.Handshake(3));
  // A malformed acknowledgement removes nothing...
  client.SendRaw(MakeDataMsg(kMsgAck, 0, 0, {17, 1, 0, 0}));
  ASSERT_TRUE(server_.WaitForLog("[krvserv] ACK malformado: len=4 (peer 127.0.0.1:"));
  ASSERT_TRUE(server_.WaitForLog("[krvserv] retransmitindo RPC: ch=17 seq=1 attempt=2\n"));
  // ...a well-formed one with an entry that matches nothing and one that
  // matches the greeting stops the repetitions.
  client.SendRaw(MakeDataMsg(kMsgAck, 0, 0, {17, 99, 0, 17, 1, 0}));
  EXPECT_TRUE(client.Ping());
  const int after_ack = server_.CountInLog("retransmitindo");
  // Two more retransmission periods: nothing is repeated any more.
  std::this_thread::sleep_for(milliseconds(1100));
  EXPECT_TRUE(client.Ping());
  EXPECT_EQ(server_.CountInLog("retransmitindo"), after_ack);
  EXPECT_EQ(server_.CountInLog("drop peer"), 0);
}

// A client that answered its greeting and then stops acknowledging: the
// answer to its next request is repeated until the peer is dropped.
TEST_F(Reliable, ClientThatStopsAcknowledgingIsDropped) {
  TestClient client(port_);
  ASSERT_TRUE(client.Handshake(12));
  // Once the server has the greeting's acknowledgement, nothing more is.
  client.SendRpc("Probe");
  ASSERT_TRUE(server_.WaitForLog("[krvserv] unhandled RPC Probe\n"));
  client.set_auto_ack(false);
  Bytes uid;
  AppendI64(uid, 5);
  client.SendRpc("PlayerStatus", uid);
  ASSERT_TRUE(server_.WaitForLog(
      "[krvserv] drop peer client=-1 peerNum=12: Reliable message timeout\n", milliseconds(10000)))
      << server_.Log();
  // Eight identical transmissions of the answer, one retransmission
  // interval apart. What answers the client stays within three times what
  // it sent, counted on the wire as if each message went alone: the handshake (74 + 33 bytes), the greeting's
  // acknowledgement (35), "Probe" (39) and the request (54) allow 705 bytes;
  // the reply (97), the greeting (54), two acknowledgements (35 each) and
  // the 58-byte answer eight times take 685. The 58-byte Disconnect no
  // longer fits: the client that stopped reading is not sent it, and is
  // dropped on the same schedule.
  std::this_thread::sleep_for(milliseconds(200));
  // Counted as messages: the first transmission shares its datagram with
  // the request's acknowledgement.
  const auto datagrams = client.Datagrams();
  std::vector<RawDatagram> answers;
  for (const RawDatagram& d : datagrams) {
    SplitDatagram(d.bytes.data(), d.bytes.size(), [&](const Msg& msg) {
      if (msg.type == kMsgData && msg.channel == 17 && msg.seq == 2) {
        answers.push_back({d.at, Bytes(msg.data, msg.data + msg.len)});
      }
    });
  }
  ASSERT_EQ(answers.size(), 8u);
  for (std::size_t i = 1; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].bytes, answers[0].bytes);
    EXPECT_GE(answers[i].at - answers[i - 1].at, milliseconds(300)) << i;
  }
  EXPECT_FALSE(client.WaitSystem(kDisconnect, milliseconds(0)));
  EXPECT_EQ(client.CountRpc("PlayerStatus"), 1);

  std::vector<std::string> lines;
  for (int attempt = 2; attempt <= 8; ++attempt) {
    lines.push_back("[krvserv] retransmitindo RPC: ch=17 seq=2 attempt=" +
                    std::to_string(attempt) + "\n");
  }
  lines.push_back("[krvserv] timeout confiável: ch=17 seq=2 attempts=8\n");
  lines.push_back("[krvserv] drop peer client=-1 peerNum=12: Reliable message timeout\n");
  std::size_t previous = 0;
  for (const std::string& line : lines) {
    EXPECT_EQ(server_.CountInLog(line), 1) << line;
    const std::size_t at = LogPos(line);
    EXPECT_GE(at, previous) << line;
    previous = at;
  }
  EXPECT_EQ(server_.CountInLog("retransmitindo"), 7);

  // The entry was erased with its session: the address starts over.
  client.set_auto_ack(true);
  ASSERT_TRUE(client.Handshake(12));
}

// A client that never answers at all is owed no more than three times what
// it sent, counted on the wire with the 28 bytes of IPv4 and UDP headers of
// every datagram: after Connect (46 + 28 bytes) and ConnectionEstablished
// (5 + 28 bytes) that is the reply (69 + 28) and the greeting four times
// (4 x (26 + 28)), 313 of the 321 bytes. The copies held back are neither
// logged nor counted, and the greeting times out when its eight
// transmissions would have ended: the peer is dropped.
TEST_F(Reliable, ClientThatNeverAnswersIsOwedThreeTimesWhatItSent) {
  TestClient client(port_);
  client.set_auto_ack(false);
  ASSERT_TRUE(client.Handshake(13));
  ASSERT_TRUE(server_.WaitForLog(
      "[krvserv] drop peer client=-1 peerNum=13: Reliable message timeout\n",
      milliseconds(10000)));
  std::this_thread::sleep_for(milliseconds(200));
  std::size_t bytes_back = 0;
  int greetings = 0;
  for (const RawDatagram& d : client.Datagrams()) {
    bytes_back += d.bytes.size();
    greetings += d.bytes.size() > 0 && d.bytes[0] == 0x89 ? 1 : 0;
  }
  EXPECT_EQ(greetings, 4);
  EXPECT_EQ(bytes_back, 69u + 4 * 26u);
  // Only the copies that went out are logged: the budget held the rest.
  EXPECT_EQ(server_.CountInLog("retransmitindo"), greetings - 1);
  EXPECT_EQ(server_.CountInLog("[krvserv] timeout confiável: ch=17 seq=1 attempts=4\n"), 1);
}

TEST_F(Reliable, UserMessagesReachTheLobby) {
  TestClient client(port_);
  ASSERT_TRUE(client.Handshake(1));
  // Unreliable channels are dispatched at once and never acknowledged.
  client.SendData(3, 77, MakeRpc("Loose", {1, 2, 3}));
  ASSERT_TRUE(server_.WaitForLog("[krvserv] RPC Loose client=-1 ch=3 seq=77\n"));
  EXPECT_TRUE(server_.WaitForLog("[krvserv] unhandled RPC Loose\n"));
  // A cut-short name is logged as malformed (and still acknowledged); an
  // empty payload is dropped silently.
  const std::uint16_t malformed = client.SendPayload({0x00, 0x05, 0x41, 0x42});
  const std::uint16_t empty = client.SendPayload({});
  const std::uint16_t last = client.SendRpc("Last");
  ASSERT_TRUE(server_.WaitForLog("[krvserv] RPC Last "));
  EXPECT_EQ(server_.CountInLog("[krvserv] RPC malformado client=-1 ch=17 seq=" +
                               std::to_string(malformed) + "\n"),
            1);
  EXPECT_EQ(server_.CountInLog("unhandled RPC"), 2);
  EXPECT_TRUE(client.WaitAck(17, malformed));
  EXPECT_TRUE(client.WaitAck(17, empty));
  EXPECT_TRUE(client.WaitAck(17, last));
  EXPECT_EQ(server_.CountInLog("ignorado"), 0);
  EXPECT_EQ(AckedOn(client, 3), std::vector<std::uint16_t>{});
}

}  // namespace
}  // namespace krv::test
