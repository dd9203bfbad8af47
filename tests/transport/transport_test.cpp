// Reliable delivery unit by unit: sending, the receive window,
// acknowledgements and the retransmission timer, with a recording sink and
// hand-set times.
#include "transport/transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
  m.first_sent = 100;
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
  NoteDatagram(peer_, 100000);  // the byte budget is not what this tests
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
  NoteDatagram(peer_, 100000);  // the byte budget is not what this tests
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
  NoteDatagram(peer_, 100000);  // the byte budget is not what this tests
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
  NoteDatagram(state, 100000);  // the byte budget is not what this tests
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
  NoteDatagram(state, 100000);  // the byte budget is not what this tests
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
  // A peer that had one answer and acknowledged it in a later datagram,
  // then a seat event: its allowance is open, its budget all but spent.
  void OpenAllowanceAfterOneAnswer() {
    NoteDatagram(peer_, 0);
    const Bytes went_out{17, 1, 0};
    ASSERT_TRUE(SendReliable(peer_, to_, sink_, 1.0, 17, {1}, SendCause::kAnswer).filed);
    NoteDatagram(peer_, 3);
    ASSERT_TRUE(HandleAck(peer_, went_out.data(), went_out.size()));
    OpenSeatEvent(peer_, 1);
  }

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

// An acknowledgement of a predictable number proves nothing: every
// transmission, the server's own traffic and every repetition included,
// stays within three times what came in. An acknowledgement in a later
// datagram of a message that went out lets a seat event grant an
// allowance; naming a message the budget held back lifts nothing.
TEST_F(SendBudgetTest, AnAcknowledgementLiftsOnlyASeatEventsAllowance) {
  const Bytes big(200, 0x22);  // 233 bytes on the wire as a data message
  const Bytes small{1};        // 33
  NoteDatagram(peer_, 0);      // 84 may go back
  (void)SendReliable(peer_, to_, sink_, 1.0, 17, big, SendCause::kAnswer);    // held back
  (void)SendReliable(peer_, to_, sink_, 1.0, 17, small, SendCause::kAnswer);  // goes
  ASSERT_EQ(sink_.sent().size(), 1u);
  NoteDatagram(peer_, 3);
  OpenSeatEvent(peer_, 1);
  EXPECT_EQ(peer_.budget.allowance, 0u);  // nothing acknowledged yet
  const Bytes held_back{17, 1, 0};
  EXPECT_TRUE(HandleAck(peer_, held_back.data(), held_back.size()));
  EXPECT_FALSE(peer_.budget.answered);
  const Bytes went_out{17, 2, 0};
  EXPECT_TRUE(HandleAck(peer_, went_out.data(), went_out.size()));
  EXPECT_TRUE(peer_.budget.answered);

  // 28 + 31 bytes in: 177 allowed, 33 spent. The server's own message goes
  // past that only on a seat event's allowance.
  (void)SendReliable(peer_, to_, sink_, 1.0, 17, big, SendCause::kServer);
  EXPECT_EQ(sink_.sent().size(), 1u);
  OpenSeatEvent(peer_, 2);
  EXPECT_EQ(peer_.budget.allowance, kSeatEventAllowance);
  (void)SendReliable(peer_, to_, sink_, 1.0, 17, big, SendCause::kServer);
  EXPECT_EQ(sink_.sent().size(), 2u);
  EXPECT_EQ(peer_.budget.allowance, kSeatEventAllowance - 233);
  (void)SendReliable(peer_, to_, sink_, 1.0, 17, big, SendCause::kAnswer);  // an answer: held
  EXPECT_EQ(sink_.sent().size(), 2u);
  // The same event grants nothing twice.
  OpenSeatEvent(peer_, 2);
  EXPECT_EQ(peer_.budget.allowance, kSeatEventAllowance - 233);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ServiceReliable(peer_, to_, sink_, 1.5));
  // The server's own message held at first goes on the allowance, and so
  // does the repetition of the one that went on it; the answers stay held,
  // and what stays held is not logged.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[krvserv] retransmitindo RPC: ch=17 seq=4 attempt=2\n");
  ASSERT_EQ(sink_.sent().size(), 4u);
  EXPECT_EQ(sink_.sent()[2].bytes, peer_.pending[0].bytes);
  EXPECT_EQ(sink_.sent()[3].bytes, peer_.pending[1].bytes);
  EXPECT_EQ(peer_.budget.allowance, kSeatEventAllowance - 3 * 233);
  EXPECT_EQ(peer_.budget.allowance_unacknowledged, 3 * 233u);
  // Three times what comes in later pays for the repetitions and the held
  // answer, before the allowance is drawn on.
  NoteDatagram(peer_, 300);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ServiceReliable(peer_, to_, sink_, 2.0));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[krvserv] retransmitindo RPC: ch=17 seq=3 attempt=2\n"
            "[krvserv] retransmitindo RPC: ch=17 seq=4 attempt=3\n");
  EXPECT_EQ(sink_.sent().size(), 7u);
  EXPECT_EQ(peer_.budget.allowance, kSeatEventAllowance - 3 * 233);
}

// What a seat event's allowance sends goes out a window at a time: the
// rest waits for the peer to acknowledge what went, so that an address
// that stops answering draws no more than the window.
TEST_F(SendBudgetTest, TheAllowanceGoesAWindowAtATime) {
  OpenAllowanceAfterOneAnswer();
  ASSERT_EQ(peer_.budget.allowance, kSeatEventAllowance);
  const Bytes message(400, 0x44);  // 433 bytes on the wire
  sink_.Clear();
  for (int i = 0; i < 10; ++i) (void)SendReliable(peer_, to_, sink_, 1.0, 17, message);
  // Three times the 59 bytes that came in pays for none of them.
  const std::size_t window = kSeatEventWindow / 433;
  EXPECT_EQ(sink_.sent().size(), window);
  // The peer acknowledges the first two: two more go.
  const Bytes two{17, 2, 0, 17, 3, 0};
  NoteDatagram(peer_, two.size() + 4);
  ASSERT_TRUE(HandleAck(peer_, two.data(), two.size()));
  SendHeld(peer_, to_, sink_, 1.1);
  EXPECT_EQ(sink_.sent().size(), window + 2);
}

// The window bounds the copies in flight: a lost one leaves it once the
// peer shows it did not arrive, by acknowledging a message sent in a later
// turn or by being heard from a retransmission interval after it, and then its
// repetition goes on the allowance. A peer that stays silent keeps its
// window full, repetitions included.
TEST_F(SendBudgetTest, ALostCopyLeavesTheWindowOnceThePeerShowsItWasLost) {
  OpenAllowanceAfterOneAnswer();
  const Bytes message(400, 0x44);  // 433 bytes on the wire
  const std::uint32_t window = kSeatEventWindow / 433;  // 4 at a time
  sink_.Clear();
  for (std::uint32_t i = 0; i < window; ++i) (void)SendReliable(peer_, to_, sink_, 1.0, 17, message);
  (void)SendReliable(peer_, to_, sink_, 1.2, 17, message);  // seq 6: held, the window is full
  ASSERT_EQ(sink_.sent().size(), window);

  // Silent: the repetitions at 1.5 find the window full.
  EXPECT_TRUE(ServiceReliable(peer_, to_, sink_, 1.5));
  EXPECT_EQ(sink_.sent().size(), window);
  EXPECT_EQ(peer_.budget.allowance_unacknowledged, window * 433);

  // A ping a retransmission interval on: the four copies were lost, and
  // go again as far as the window allows (seq 6 still waits).
  NoteDatagram(peer_, 12);
  NoteHeard(peer_, 1.55);
  EXPECT_EQ(peer_.budget.allowance_unacknowledged, 0u);
  SendHeld(peer_, to_, sink_, 1.55);
  EXPECT_EQ(sink_.sent().size(), 2 * window);

  // Seq 2 is acknowledged: it leaves the window and seq 6 goes. Seqs 3-5
  // went out in the same turns as seq 2, so they are not taken for lost.
  const Bytes two{17, 2, 0};
  NoteDatagram(peer_, two.size() + 4);
  ASSERT_TRUE(HandleAck(peer_, two.data(), two.size()));
  SendHeld(peer_, to_, sink_, 1.6);
  EXPECT_EQ(sink_.sent().size(), 2 * window + 1);
  EXPECT_EQ(peer_.budget.allowance_unacknowledged, window * 433);
  // Seq 6, first sent at 1.2, is acknowledged: the copies of seqs 3-5 at
  // 1.55 came after it, and may still arrive.
  const Bytes six{17, 6, 0};
  NoteDatagram(peer_, six.size() + 4);
  ASSERT_TRUE(HandleAck(peer_, six.data(), six.size()));
  EXPECT_EQ(peer_.budget.allowance_unacknowledged, (window - 1) * 433);
  // Heard half a second after them: they did not.
  NoteHeard(peer_, 2.1);
  EXPECT_EQ(peer_.budget.allowance_unacknowledged, 0u);
  EXPECT_EQ(peer_.budget.allowance, kSeatEventAllowance - (2 * window + 1) * 433);
}

// A seat event grants nothing to a peer that stopped answering: one that
// acknowledged nothing in the last 5 s; pings do not count. Each case:
// what the peer sent at 3.0 after the acknowledgement at 1.0, and when the
// event comes.
TEST_F(SendBudgetTest, ASeatEventGrantsNothingToAPeerThatStoppedAnswering) {
  enum class After { kNothing, kPing, kAcknowledgement };
  struct Case {
    const char* what;
    After after;
    double event_at;
    bool granted;
  };
  const Case cases[] = {
      {"acknowledged 5 s ago", After::kNothing, 6.0, true},
      {"acknowledged longer ago", After::kNothing, 6.01, false},
      {"acknowledged longer ago, pinging since", After::kPing, 6.01, false},
      {"acknowledged since", After::kAcknowledgement, 8.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer_ = ReliableState{};
    NoteHeard(peer_, 1.0);
    OpenAllowanceAfterOneAnswer();  // the acknowledgement, heard at 1.0
    (void)SendReliable(peer_, to_, sink_, 2.0, 17, {1}, SendCause::kServer);  // seq 2
    if (c.after != After::kNothing) {
      NoteDatagram(peer_, 9);
      NoteHeard(peer_, 3.0);
    }
    if (c.after == After::kAcknowledgement) {
      const Bytes two{17, 2, 0};
      ASSERT_TRUE(HandleAck(peer_, two.data(), two.size()));
    }
    peer_.budget.allowance = 0;
    OpenSeatEventAt(peer_, 2, c.event_at);
    EXPECT_EQ(peer_.budget.allowance, c.granted ? kSeatEventAllowance : 0u);
  }
}

// A copy held back to a peer that has answered before waits past the time
// its transmissions would have taken for as long as the peer is heard from
// (a client pinging every 5 s), and times the peer out 10 s after it was
// last heard. (One that never answered goes at 4 s: IsNotASentCopy.)
TEST(HeldCopy, WaitsWhileAPeerThatAnsweredIsHeard) {
  ReliableState state;
  state.budget.answered = true;
  test::RecorderSink sink;
  const sockaddr_in to = LoopbackAddress(7013);
  NoteDatagram(state, 0);
  NoteHeard(state, 10.0);
  ASSERT_TRUE(SendReliable(state, to, sink, 10.0, 17, Bytes(400, 0x55)).filed);  // held
  ::testing::internal::CaptureStderr();
  double timed_out_at = 0;
  for (int i = 1; i <= 600 && timed_out_at == 0; ++i) {
    const double turn = (200 + i) * 0.05;
    if (std::abs(turn - 15.0) < 1e-9 || std::abs(turn - 20.0) < 1e-9) {
      NoteDatagram(state, 9);  // a ping: pays for no copy of 433 bytes
      NoteHeard(state, turn);
    }
    if (!ServiceReliable(state, to, sink, turn)) timed_out_at = turn;
  }
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(sink.sent().empty());
  EXPECT_NEAR(timed_out_at, 30.0, 1e-9);
}

// A copy the budget holds back is neither counted nor logged; it goes as
// soon as the peer's datagrams pay for it, and a message held past the time
// its eight transmissions would have taken times out the peer. Each case:
// what comes in at which times (bytes of payload), and what must happen.
TEST(HeldCopy, IsNotASentCopy) {
  struct Case {
    const char* what;
    std::vector<std::pair<double, std::size_t>> arrivals;  // time, payload bytes
    int transmissions;  // copies on the wire by the end
    double timed_out_at;  // the service's first false, or 0 for none by 20 s
    const char* log;
  };
  // The message is 33 bytes on the wire: 11 bytes in (with the 28 of the
  // headers, 39 on the wire) pay for three copies, 0 (28) for two.
  const std::vector<Case> cases = {
      {"paid for once: held after, times out 4 s after filing",
       {{10.0, 0}},
       2,
       14.0,
       "[krvserv] retransmitindo RPC: ch=17 seq=1 attempt=2\n"
       "[krvserv] timeout confiável: ch=17 seq=1 attempts=2\n"},
      {"nothing paid for: never sent, times out",
       {},
       0,
       14.0,
       "[krvserv] timeout confiável: ch=17 seq=1 attempts=0\n"},
      {"paid for along the way: all eight go, then the timeout",
       {{10.0, 200}},
       8,
       14.0,
       nullptr},
      {"paid late: the held copy goes at the next due turn, counted from there",
       {{12.2, 11}},
       3,
       14.0,
       "[krvserv] retransmitindo RPC: ch=17 seq=1 attempt=2\n"
       "[krvserv] retransmitindo RPC: ch=17 seq=1 attempt=3\n"
       "[krvserv] timeout confiável: ch=17 seq=1 attempts=3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReliableState state;
    test::RecorderSink sink;
    const sockaddr_in to = LoopbackAddress(7010);
    std::size_t next = 0;
    const auto arrive = [&](double until) {
      for (; next < c.arrivals.size() && c.arrivals[next].first <= until; ++next) {
        NoteDatagram(state, c.arrivals[next].second);
      }
    };
    ::testing::internal::CaptureStderr();
    arrive(10.0);
    ASSERT_TRUE(SendReliable(state, to, sink, 10.0, 17, {1}).filed);
    double timed_out_at = 0;
    for (int i = 1; i <= 200 && timed_out_at == 0; ++i) {
      const double turn = (200 + i) * 0.05;
      arrive(turn);
      if (!ServiceReliable(state, to, sink, turn)) timed_out_at = turn;
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<int>(sink.To(to).size()), c.transmissions);
    EXPECT_NEAR(timed_out_at, c.timed_out_at, 1e-9);
    if (c.log != nullptr) {
      EXPECT_EQ(log, c.log);
    }
    const int logged = static_cast<int>(std::count(log.begin(), log.end(), '\n')) - 1;
    EXPECT_EQ(logged, std::max(0, c.transmissions - 1));  // one line per copy sent
  }
}

// What the budget held back goes the moment an acknowledgement pays for it,
// in order, as far as it pays.
TEST(HeldCopy, GoesWhenAnAcknowledgementPaysForIt) {
  ReliableState state;
  test::RecorderSink sink;
  const sockaddr_in to = LoopbackAddress(7011);
  for (int i = 0; i < 3; ++i) (void)SendReliable(state, to, sink, 1.0, 17, {1});  // 33 each
  EXPECT_TRUE(sink.sent().empty());
  EXPECT_EQ(state.held_sends, 3u);
  NoteDatagram(state, 10);  // 38 in: 114 may go, three copies would be 99
  const Bytes unknown{17, 9, 0};
  ASSERT_TRUE(HandleAck(state, unknown.data(), unknown.size()));
  SendHeld(state, to, sink, 1.1);
  EXPECT_EQ(sink.To(to).size(), 3u);
  EXPECT_EQ(state.held_sends, 0u);
  for (const ReliableMessage& m : state.pending) {
    EXPECT_EQ(m.attempts, 1);
    EXPECT_EQ(m.last_sent, 1.1);
  }
}

// All peers together owe at most the pool's pending bytes, each its fair
// share once the pool is full; below the limit a burst takes what it needs.
TEST(PendingPool, AFullPoolHoldsEachPeerToItsFairShare) {
  HeldPool pool;
  pool.pending_limit = 64 * 1024;
  test::RecorderSink sink;
  const sockaddr_in to = LoopbackAddress(7012);
  const Bytes kilobyte(1024 - 5, 0x33);  // 1,024 bytes as a data message
  ReliableState burst;
  burst.pool = &pool;
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(SendReliable(burst, to, sink, 1.0, 17, kilobyte).filed);
  EXPECT_EQ(pool.pending_bytes, 60u * 1024);
  EXPECT_EQ(pool.peers_pending, 1u);
  // Full: the burst is over its share of 64 KiB among two owing peers and
  // gets no more; a newcomer gets up to its share, 32 KiB.
  ReliableState newcomer;
  newcomer.pool = &pool;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(SendReliable(newcomer, to, sink, 1.0, 17, kilobyte).filed);
  EXPECT_FALSE(SendReliable(burst, to, sink, 1.0, 17, kilobyte).filed);
  EXPECT_EQ(burst.next_send_seq, 61);  // the refused message took no number
  int filed = 4;
  while (filed < 100 && SendReliable(newcomer, to, sink, 1.0, 17, kilobyte).filed) ++filed;
  EXPECT_EQ(filed, 32);
  EXPECT_EQ(pool.refused_pending_share, 2u);
  // However many owe, the share of a full pool never falls below its floor.
  std::vector<ReliableState> crowd(100);
  for (ReliableState& peer : crowd) {
    peer.pool = &pool;
    ASSERT_TRUE(SendReliable(peer, to, sink, 1.0, 17, {1}).filed);
  }
  for (int i = 0; i < 10 && SendReliable(crowd[0], to, sink, 1.0, 17, kilobyte).filed; ++i) {
  }
  EXPECT_LE(crowd[0].pending_bytes, kMinPendingShare);
  EXPECT_GT(crowd[0].pending_bytes + 1024, kMinPendingShare);
  for (ReliableState& peer : crowd) ResetTransport(peer);
  // Acknowledgements and resets give the bytes back.
  const Bytes ack{17, 1, 0};
  ASSERT_TRUE(HandleAck(newcomer, ack.data(), ack.size()));
  EXPECT_EQ(newcomer.pending_bytes, 31u * 1024);
  ResetTransport(burst);
  ResetTransport(newcomer);
  EXPECT_EQ(pool.pending_bytes, 0u);
  EXPECT_EQ(pool.peers_pending, 0u);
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
