// Reliable delivery unit by unit: the receive window, acknowledgements and
// the retransmission timer, with a real loopback socket as the destination.
#include "transport/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/server_ctx.h"
#include "support/udp.h"

namespace krv {
namespace {

using std::chrono::milliseconds;

struct Arrival {
  std::uint16_t seq;
  std::vector<std::uint16_t> released;  // in release order
  const char* log;                      // the line written, or "" for none
};

struct WindowCase {
  const char* what;
  int expected;  // -1: a fresh channel, which starts at 1 by itself
  std::vector<Arrival> arrivals;
};

Bytes PayloadFor(std::uint16_t seq) {
  return Bytes{static_cast<std::uint8_t>(seq & 0xff), static_cast<std::uint8_t>(seq >> 8), 0x5a};
}

TEST(AcceptReliableMessage, ReleasesInSequenceOrderWithinTheWindow) {
  const std::vector<WindowCase> cases = {
      {"in order from a fresh channel", -1, {{1, {1}, ""}, {2, {2}, ""}, {3, {3}, ""}}},
      {"early message waits for the gap", -1, {{1, {1}, ""}, {3, {}, ""}, {2, {2, 3}, ""}}},
      {"several held messages leave together",
       -1,
       {{4, {}, ""}, {2, {}, ""}, {3, {}, ""}, {1, {1, 2, 3, 4}, ""}}},
      {"a copy of a delivered message",
       -1,
       {{1, {1}, ""},
        {1, {}, "[krvserv] RPC confiável ignorado: ch=20 seq=1 expected=2 distance=-1\n"}}},
      {"the last slot of the window is held", 1, {{65, {}, ""}}},
      {"one past the window is dropped",
       1,
       {{66, {}, "[krvserv] RPC confiável ignorado: ch=20 seq=66 expected=1 distance=65\n"}}},
      {"the window spans the wrap", 65535, {{0, {}, ""}, {65535, {65535, 0}, ""}, {1, {1}, ""}}},
      {"a late copy from before the wrap",
       0,
       {{65535, {}, "[krvserv] RPC confiável ignorado: ch=20 seq=65535 expected=0 distance=-1\n"}}},
      {"half the sequence space away counts as behind",
       1,
       {{32769, {},
         "[krvserv] RPC confiável ignorado: ch=20 seq=32769 expected=1 distance=-32768\n"}}},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer;
    if (c.expected >= 0) peer.receive_states[20].expected = static_cast<std::uint16_t>(c.expected);
    for (const Arrival& a : c.arrivals) {
      SCOPED_TRACE(a.seq);
      const Bytes payload = PayloadFor(a.seq);
      ::testing::internal::CaptureStderr();
      const auto released = AcceptReliableMessage(peer, 20, a.seq, payload.data(), payload.size());
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), a.log);
      std::vector<std::uint16_t> seqs;
      for (const ReceivedMessage& m : released) {
        seqs.push_back(m.seq);
        EXPECT_EQ(m.channel, 20);
        EXPECT_EQ(m.payload, PayloadFor(m.seq));
      }
      EXPECT_EQ(seqs, a.released);
    }
  }
}

TEST(AcceptReliableMessage, FirstHeldCopyWinsAndChannelsAreIndependent) {
  Peer peer;
  const Bytes first{1}, second{2}, other{3};
  EXPECT_TRUE(AcceptReliableMessage(peer, 20, 2, first.data(), first.size()).empty());
  EXPECT_TRUE(AcceptReliableMessage(peer, 20, 2, second.data(), second.size()).empty());
  // Channel 21 has its own state, starting at 1.
  const auto on_21 = AcceptReliableMessage(peer, 21, 1, other.data(), other.size());
  ASSERT_EQ(on_21.size(), 1u);
  EXPECT_EQ(on_21[0].channel, 21);
  const auto released = AcceptReliableMessage(peer, 20, 1, other.data(), other.size());
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[1].payload, first);
  EXPECT_TRUE(peer.receive_states[20].held.empty());
  EXPECT_EQ(peer.receive_states[20].expected, 3);
}

ReliableMessage Pending(std::uint8_t channel, std::uint16_t seq) {
  ReliableMessage m;
  m.channel = channel;
  m.seq = seq;
  m.bytes = MakeDataMsg(kMsgData, channel, seq, PayloadFor(seq));
  m.last_sent = 100;
  m.attempts = 1;
  return m;
}

std::vector<std::uint16_t> PendingSeqs(const Peer& peer) {
  std::vector<std::uint16_t> seqs;
  for (const ReliableMessage& m : peer.pending) seqs.push_back(m.seq);
  return seqs;
}

TEST(HandleAck, RemovesEveryNamedMessageAndKeepsTheOrder) {
  Peer peer;
  peer.pending = {Pending(17, 1), Pending(17, 2), Pending(17, 3), Pending(18, 2)};
  // Two entries naming pending messages, applied in one payload.
  const Bytes two{17, 1, 0, 17, 3, 0};
  EXPECT_TRUE(HandleAck(peer, two.data(), two.size()));
  EXPECT_EQ(PendingSeqs(peer), (std::vector<std::uint16_t>{2, 2}));
  // Unknown entries and an empty payload change nothing.
  const Bytes unknown{17, 9, 0, 19, 2, 0};
  EXPECT_TRUE(HandleAck(peer, unknown.data(), unknown.size()));
  EXPECT_TRUE(HandleAck(peer, unknown.data(), 0));
  EXPECT_EQ(peer.pending.size(), 2u);
  // The channel is part of the match.
  const Bytes on_18{18, 2, 0};
  EXPECT_TRUE(HandleAck(peer, on_18.data(), on_18.size()));
  ASSERT_EQ(peer.pending.size(), 1u);
  EXPECT_EQ(peer.pending[0].channel, 17);
}

TEST(HandleAck, MalformedLengthIsLoggedAndIgnored) {
  Peer peer;
  peer.pending = {Pending(17, 1), Pending(17, 2)};
  const Bytes four{17, 1, 0, 17};
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(HandleAck(peer, four.data(), four.size()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[krvserv] ACK malformado: len=4\n");
  EXPECT_EQ(peer.pending.size(), 2u);
}

class ServiceReliableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock_, 0);
    peer_.addr.sin_family = AF_INET;
    peer_.addr.sin_port = htons(receiver_.local_port());
    peer_.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  void TearDown() override {
    if (sock_ >= 0) ::close(sock_);
  }
  std::vector<Bytes> Drain() {
    std::vector<Bytes> got;
    while (auto d = receiver_.Receive(milliseconds(got.empty() ? 200 : 20))) got.push_back(*d);
    return got;
  }

  int sock_ = -1;
  test::UdpSocket receiver_;
  Peer peer_;
};

TEST_F(ServiceReliableTest, RepeatsEveryHalfSecondUpToEightTransmissions) {
  peer_.pending = {Pending(17, 5)};
  const Bytes original = peer_.pending[0].bytes;
  ::testing::internal::CaptureStderr();
  // Not yet due.
  EXPECT_TRUE(ServiceReliable(sock_, peer_, 100.49));
  double now = 100;
  for (int attempt = 2; attempt <= 8; ++attempt) {
    now += 0.5;
    EXPECT_TRUE(ServiceReliable(sock_, peer_, now));
    EXPECT_EQ(peer_.pending[0].attempts, attempt);
    EXPECT_EQ(peer_.pending[0].last_sent, now);
    EXPECT_TRUE(ServiceReliable(sock_, peer_, now + 0.25));  // not due again yet
  }
  EXPECT_FALSE(ServiceReliable(sock_, peer_, now + 0.5));
  std::string expected_log;
  for (int attempt = 2; attempt <= 8; ++attempt) {
    expected_log += "[krvserv] retransmitindo RPC: ch=17 seq=5 attempt=" +
                    std::to_string(attempt) + "\n";
  }
  expected_log += "[krvserv] timeout confiável: ch=17 seq=5 attempts=8\n";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected_log);
  const std::vector<Bytes> sent = Drain();
  EXPECT_EQ(sent, std::vector<Bytes>(7, original));
}

TEST_F(ServiceReliableTest, ServicesOnlyDueMessagesAndStopsAtTheFirstTimeout) {
  peer_.pending = {Pending(17, 1), Pending(17, 2), Pending(17, 3)};
  peer_.pending[0].last_sent = 99;  // due
  peer_.pending[1].attempts = 8;    // due and spent
  peer_.pending[2].last_sent = 98;  // due, but behind the spent one
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ServiceReliable(sock_, peer_, 100.5));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[krvserv] retransmitindo RPC: ch=17 seq=1 attempt=2\n"
            "[krvserv] timeout confiável: ch=17 seq=2 attempts=8\n");
  EXPECT_EQ(peer_.pending[2].attempts, 1);
  EXPECT_EQ(Drain().size(), 1u);
}

TEST(ResetTransport, ForgetsBothDirectionsButNotTheCounters) {
  Peer peer;
  peer.pending = {Pending(17, 1)};
  peer.receive_states[17].expected = 9;
  peer.next_send_seq = 4;
  peer.next_ack_seq = 6;
  ResetTransport(peer);
  EXPECT_TRUE(peer.pending.empty());
  EXPECT_TRUE(peer.receive_states.empty());
  EXPECT_EQ(peer.next_send_seq, 4);
  EXPECT_EQ(peer.next_ack_seq, 6);
}

}  // namespace
}  // namespace krv
