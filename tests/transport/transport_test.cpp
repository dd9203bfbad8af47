// Reliable delivery unit by unit: sending, the receive window,
// acknowledgements and the retransmission timer, with a recording sink and
// hand-set times.
#include "transport/transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/recorder_sink.h"

namespace krv {
namespace {

using test::LoopbackAddress;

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
    ReliableState peer;
    if (c.expected >= 0) ReceiveStateOf(peer, 20).expected = static_cast<std::uint16_t>(c.expected);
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
  ReliableState peer;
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
  EXPECT_EQ(peer.held, nullptr);
  EXPECT_EQ(peer.held_bytes, 0u);
  EXPECT_EQ(ReceiveStateOf(peer, 20).expected, 3);
  EXPECT_EQ(ReceiveStateOf(peer, 21).expected, 2);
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

std::vector<std::uint16_t> PendingSeqs(const ReliableState& peer) {
  std::vector<std::uint16_t> seqs;
  for (const ReliableMessage& m : peer.pending) seqs.push_back(m.seq);
  return seqs;
}

TEST(HandleAck, RemovesEveryNamedMessageAndKeepsTheOrder) {
  ReliableState peer;
  // One counter numbers every channel's messages, here across the wrap.
  for (const auto& [channel, seq] : {std::pair<std::uint8_t, std::uint16_t>{17, 65534},
                                     {18, 65535}, {17, 0}, {17, 1}}) {
    FilePending(peer, Pending(channel, seq));
  }
  // Two entries naming pending messages, applied in one payload.
  const Bytes two{17, 0xfe, 0xff, 17, 0, 0};
  EXPECT_TRUE(HandleAck(peer, two.data(), two.size()));
  EXPECT_EQ(PendingSeqs(peer), (std::vector<std::uint16_t>{65535, 1}));
  // Unknown entries, a number on the wrong channel and an empty payload
  // change nothing.
  const Bytes unknown{17, 9, 0, 19, 1, 0, 17, 0xff, 0xff, 18, 1, 0};
  EXPECT_TRUE(HandleAck(peer, unknown.data(), unknown.size()));
  EXPECT_TRUE(HandleAck(peer, unknown.data(), 0));
  EXPECT_EQ(peer.pending.size(), 2u);
  const Bytes on_18{18, 0xff, 0xff};
  EXPECT_TRUE(HandleAck(peer, on_18.data(), on_18.size()));
  EXPECT_EQ(PendingSeqs(peer), (std::vector<std::uint16_t>{1}));
  // The emptied queue keeps no storage.
  const Bytes last{17, 1, 0};
  EXPECT_TRUE(HandleAck(peer, last.data(), last.size()));
  EXPECT_TRUE(peer.pending.empty());
  EXPECT_EQ(peer.pending.capacity(), 0u);
}

// The line naming the sender is the message handler's, which knows it.
TEST(HandleAck, MalformedLengthIsIgnored) {
  ReliableState peer;
  FilePending(peer, Pending(17, 1));
  FilePending(peer, Pending(17, 2));
  const Bytes four{17, 1, 0, 17};
  EXPECT_FALSE(HandleAck(peer, four.data(), four.size()));
  EXPECT_EQ(peer.pending.size(), 2u);
}

class ServiceReliableTest : public ::testing::Test {
 protected:
  const sockaddr_in to_ = LoopbackAddress(7000);
  test::RecorderSink sink_;
  ReliableState peer_;
};

TEST_F(ServiceReliableTest, RepeatsEveryHalfSecondUpToEightTransmissions) {
  peer_.budget.answered = true;
  FilePending(peer_, Pending(17, 5));
  ReliableMessage& message = peer_.pending.front();
  const Bytes original = message.bytes;
  ::testing::internal::CaptureStderr();
  // Not yet due.
  EXPECT_TRUE(ServiceReliable(peer_, to_, sink_, 100.49));
  EXPECT_TRUE(sink_.sent().empty());
  double now = 100;
  for (int attempt = 2; attempt <= 8; ++attempt) {
    now += 0.5;
    EXPECT_TRUE(ServiceReliable(peer_, to_, sink_, now));
    EXPECT_EQ(message.attempts, attempt);
    EXPECT_EQ(message.last_sent, now);
    EXPECT_EQ(sink_.To(to_).size(), static_cast<std::size_t>(attempt - 1));
    EXPECT_TRUE(ServiceReliable(peer_, to_, sink_, now + 0.25));  // not due again yet
  }
  EXPECT_FALSE(ServiceReliable(peer_, to_, sink_, now + 0.5));
  std::string expected_log;
  for (int attempt = 2; attempt <= 8; ++attempt) {
    expected_log += "[krvserv] retransmitindo RPC: ch=17 seq=5 attempt=" +
                    std::to_string(attempt) + "\n";
  }
  expected_log += "[krvserv] timeout confiável: ch=17 seq=5 attempts=8\n";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected_log);
  EXPECT_EQ(sink_.To(to_), std::vector<Bytes>(7, original));
  EXPECT_EQ(sink_.sent().size(), 7u);
}

TEST_F(ServiceReliableTest, ServicesOnlyDueMessagesAndStopsAtTheFirstTimeout) {
  peer_.budget.answered = true;
  for (std::uint16_t seq : {1, 2, 3}) FilePending(peer_, Pending(17, seq));
  auto it = peer_.pending.begin();
  ReliableMessage& due = *it++;
  ReliableMessage& spent = *it++;
  ReliableMessage& behind = *it;
  due.last_sent = 99;
  spent.attempts = 8;
  behind.last_sent = 98;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ServiceReliable(peer_, to_, sink_, 100.5));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[krvserv] retransmitindo RPC: ch=17 seq=1 attempt=2\n"
            "[krvserv] timeout confiável: ch=17 seq=2 attempts=8\n");
  EXPECT_EQ(behind.attempts, 1);
  EXPECT_EQ(sink_.To(to_), std::vector<Bytes>{due.bytes});
}

// The whole life of one message nobody acknowledges: the first transmission
// at 10.0, repeats at 10.5 ... 13.5 when the loop comes round every 50 ms,
// and the timeout in the first turn at or after 14.0.
TEST_F(ServiceReliableTest, ScheduleOfAMessageNeverAcknowledgedFromItsFirstSend) {
  peer_.budget.answered = true;
  ::testing::internal::CaptureStderr();
  const ReliableSend sent = SendReliable(peer_, to_, sink_, 10.0, 17, MakeRpc("A", {}));
  EXPECT_EQ(sent.seq, 1);
  EXPECT_EQ(sent.pending, 1u);
  std::vector<double> sent_at = {10.0};
  bool timed_out = false;
  double turn = 10.0;
  for (int i = 1; i <= 100 && !timed_out; ++i) {
    // Whole multiples of 50 ms, so that the half seconds fall on turns.
    turn = (200 + i) * 0.05;
    const std::size_t before = sink_.sent().size();
    timed_out = !ServiceReliable(peer_, to_, sink_, turn);
    if (sink_.sent().size() != before) sent_at.push_back(turn);
  }
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(timed_out);
  EXPECT_NEAR(turn, 14.0, 1e-9);
  ASSERT_EQ(sent_at.size(), 8u);
  for (std::size_t k = 0; k < sent_at.size(); ++k) EXPECT_NEAR(sent_at[k], 10.0 + 0.5 * k, 1e-9);
  for (const Bytes& d : sink_.To(to_)) EXPECT_EQ(d, MakeDataMsg(1, 17, 1, MakeRpc("A", {})));
}

TEST(SendReliable, AFullSendQueueTakesNothingMore) {
  ReliableState state;
  state.budget.answered = true;
  test::RecorderSink sink;
  const sockaddr_in to = LoopbackAddress(7002);
  for (std::size_t i = 0; i < kMaxPendingPerPeer; ++i) {
    ASSERT_TRUE(SendReliable(state, to, sink, 1.0, 17, {1}).filed);
  }
  const ReliableSend refused = SendReliable(state, to, sink, 1.0, 17, {2});
  EXPECT_FALSE(refused.filed);
  EXPECT_EQ(refused.pending, kMaxPendingPerPeer);
  EXPECT_EQ(state.next_send_seq, kMaxPendingPerPeer + 1);
  EXPECT_EQ(sink.sent().size(), kMaxPendingPerPeer);
  // One acknowledged makes room for one more.
  const Bytes ack{17, 7, 0};
  EXPECT_TRUE(HandleAck(state, ack.data(), ack.size()));
  EXPECT_TRUE(SendReliable(state, to, sink, 1.0, 17, {3}).filed);
}

TEST(ReceiveReliable, AcknowledgesEveryArrivalWithItsOwnCounter) {
  ReliableState state;
  state.budget.answered = true;
  state.next_ack_seq = 65535;
  test::RecorderSink sink;
  const sockaddr_in to = LoopbackAddress(7001);
  const Bytes payload{0, 1, 'A'};
  NoteDatagram(state, 1000);  // what the four arrivals came in
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ReceiveReliable(state, to, sink, 20, 2, payload.data(), payload.size()).size(), 0u);
  EXPECT_EQ(ReceiveReliable(state, to, sink, 20, 1, payload.data(), payload.size()).size(), 2u);
  // A copy and one beyond the window are acknowledged too.
  EXPECT_TRUE(ReceiveReliable(state, to, sink, 20, 1, payload.data(), payload.size()).empty());
  EXPECT_TRUE(ReceiveReliable(state, to, sink, 20, 99, payload.data(), payload.size()).empty());
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sink.To(to), (std::vector<Bytes>{MakeAck(65535, 20, 2), MakeAck(0, 20, 1),
                                             MakeAck(1, 20, 1), MakeAck(2, 20, 99)}));
  EXPECT_EQ(state.next_ack_seq, 3);
}

// The byte budget, counted on the wire (28 bytes of IPv4 and UDP headers on
// every datagram, both ways).
class SendBudgetTest : public ::testing::Test {
 protected:
  const sockaddr_in to_ = LoopbackAddress(7003);
  test::RecorderSink sink_;
  ReliableState peer_;
};

// The byte budget is counted on the wire: 28 bytes of IPv4 and UDP headers
// on every datagram, both ways. Its boundary is inclusive.
TEST_F(SendBudgetTest, ExactlyThreeTimesWhatCameInStillGoesOut) {
  NoteDatagram(peer_, 72);  // 100 bytes on the wire: 300 may go back
  const Bytes body(266, 0x11);
  ASSERT_EQ(MakeSystemMsg(100, body).size() + 28, 300u);
  SendSystemTo(peer_, to_, sink_, 100, body);
  EXPECT_EQ(sink_.sent().size(), 1u);
  SendSystemTo(peer_, to_, sink_, 100, {});  // nothing is left
  EXPECT_EQ(sink_.sent().size(), 1u);

  ReliableState other;
  NoteDatagram(other, 72);
  SendSystemTo(other, to_, sink_, 100, Bytes(267, 0x11));  // one byte over
  EXPECT_EQ(sink_.sent().size(), 1u);
}

TEST_F(SendBudgetTest, AHeldBackAcknowledgementDoesNotAdvanceTheCounter) {
  peer_.next_ack_seq = 7;
  const Bytes payload{0, 1, 'A'};
  ::testing::internal::CaptureStderr();
  (void)ReceiveReliable(peer_, to_, sink_, 20, 1, payload.data(), payload.size());
  EXPECT_TRUE(sink_.sent().empty());
  EXPECT_EQ(peer_.next_ack_seq, 7);
  NoteDatagram(peer_, 0);  // 28 on the wire: room for one 35-byte acknowledgement
  (void)ReceiveReliable(peer_, to_, sink_, 20, 2, payload.data(), payload.size());
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sink_.To(to_), std::vector<Bytes>{MakeAck(7, 20, 2)});
  EXPECT_EQ(peer_.next_ack_seq, 8);
}

// An acknowledgement of a predictable number proves nothing: once the peer
// has acknowledged, in a later datagram, something that went out, the
// server's own traffic goes unbudgeted, but every answer, repetitions
// included, stays within three times what came in. Naming a message the
// budget held back lifts nothing.
TEST_F(SendBudgetTest, AnAcknowledgementLiftsTheBudgetOfTheServersOwnTrafficOnly) {
  const Bytes big(200, 0x22);  // 233 bytes on the wire as a data message
  const Bytes small{1};        // 33
  NoteDatagram(peer_, 0);      // 84 may go back
  (void)SendReliable(peer_, to_, sink_, 1.0, 17, big, SendCause::kAnswer);    // held back
  (void)SendReliable(peer_, to_, sink_, 1.0, 17, small, SendCause::kAnswer);  // goes
  ASSERT_EQ(sink_.sent().size(), 1u);
  NoteDatagram(peer_, 3);
  const Bytes held_back{17, 1, 0};
  EXPECT_TRUE(HandleAck(peer_, held_back.data(), held_back.size()));
  EXPECT_FALSE(peer_.budget.answered);
  const Bytes went_out{17, 2, 0};
  EXPECT_TRUE(HandleAck(peer_, went_out.data(), went_out.size()));
  EXPECT_TRUE(peer_.budget.answered);

  NoteDatagram(peer_, 30);  // 28 + 31 + 58 bytes in: 351 allowed, 33 spent
  (void)SendReliable(peer_, to_, sink_, 1.0, 17, big, SendCause::kServer);
  EXPECT_EQ(sink_.sent().size(), 2u);
  (void)SendReliable(peer_, to_, sink_, 1.0, 17, big, SendCause::kAnswer);  // 266 spent
  EXPECT_EQ(sink_.sent().size(), 3u);
  (void)SendReliable(peer_, to_, sink_, 1.0, 17, big, SendCause::kAnswer);  // held back
  EXPECT_EQ(sink_.sent().size(), 3u);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ServiceReliable(peer_, to_, sink_, 1.5));
  (void)::testing::internal::GetCapturedStderr();
  // Of the four pending, only the server's own message is repeated.
  ASSERT_EQ(sink_.sent().size(), 4u);
  EXPECT_EQ(sink_.sent()[3].bytes, sink_.sent()[1].bytes);
}

TEST(ResetTransport, ForgetsBothDirectionsButNotTheCounters) {
  ReliableState peer;
  FilePending(peer, Pending(17, 1));
  ReceiveStateOf(peer, 17).expected = 9;
  const Bytes early{1, 2, 3};
  (void)AcceptReliableMessage(peer, 17, 11, early.data(), early.size());
  EXPECT_EQ(peer.held_bytes, 3u);
  peer.next_send_seq = 4;
  peer.next_ack_seq = 6;
  ResetTransport(peer);
  EXPECT_TRUE(peer.pending.empty());
  EXPECT_EQ(peer.held, nullptr);
  EXPECT_EQ(peer.held_bytes, 0u);
  // Channel 17 expects sequence 1 again, as a fresh channel does.
  const Bytes first{4};
  EXPECT_EQ(AcceptReliableMessage(peer, 17, 1, first.data(), first.size()).size(), 1u);
  EXPECT_EQ(peer.next_send_seq, 4);
  EXPECT_EQ(peer.next_ack_seq, 6);
}

}  // namespace
}  // namespace krv
