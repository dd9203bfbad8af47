// An address that never reads a reply gets back at most three times the
// bytes it sent, counted on the wire (28 bytes of IPv4 and UDP headers on
// every datagram), over the whole life of its entry: whatever it asks for,
// on a reliable channel or an unreliable one, and whatever it acknowledges
// blind. In process, with the recording sink and the test's clock; each
// shape runs until the peer is dropped or 20 seconds have passed.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "support/loop_harness.h"
#include "support/test_client.h"

namespace krv::test {
namespace {

constexpr std::size_t kMaxDatagram = 65507;
constexpr std::size_t kWireOverhead = 28;

void Append(Bytes& datagram, const Bytes& message) {
  datagram.insert(datagram.end(), message.begin(), message.end());
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) Append(out, part);
  return out;
}

// One RPC as the n-th message of a run: numbered on channel 17 from 1 (the
// peer number the shapes connect with), or unnumbered on channel 0.
Bytes RpcMessage(std::uint8_t channel, std::uint16_t n, const std::string& name,
                 const Bytes& args) {
  return MakeDataMsg(kMsgData, channel, channel == 0 ? 0 : n, MakeRpc(name, args));
}

Bytes Logins(std::uint8_t channel, std::size_t count, std::size_t limit = kMaxDatagram) {
  Bytes out;
  for (std::uint16_t n = 1; count == 0 || n <= count; ++n) {
    const Bytes login = RpcMessage(channel, n, "ClientLogin", LoginArgs(1000 + n));
    if (out.size() + login.size() > limit) break;
    Append(out, login);
  }
  return out;
}

Bytes PlatformQueries(std::uint8_t channel, std::size_t count, std::size_t id_bytes) {
  Bytes out;
  for (std::uint16_t n = 1; n <= count; ++n) {
    Bytes args;
    AppendString(args, std::string(id_bytes, 'p'));
    AppendI32(args, 0);
    Append(out, RpcMessage(channel, n, "PlayerStatusByPlatformID", args));
  }
  return out;
}

struct Shape {
  std::string what;
  std::vector<Bytes> datagrams;  // sent one turn apart, then nothing
};

std::vector<Shape> Shapes() {
  std::array<std::uint8_t, 16> identity{};
  const Bytes connect = MakeSystemMsg(kSysConnect, MakeConnectBody(1, identity));
  const Bytes established = MakeSystemMsg(kSysEstablished, {});
  // The acknowledgement of "VersionCheck", whose sequence number anyone can
  // predict, in a datagram of its own after the handshake.
  const Bytes blind_ack = MakeAck(0, 17, 1);
  std::vector<Shape> shapes;
  for (const std::uint8_t channel : {std::uint8_t{17}, std::uint8_t{0}}) {
    const std::string on = " on channel " + std::to_string(channel);
    Bytes connect_and_logins = Concat({connect, established});
    Append(connect_and_logins, Logins(channel, 85));
    shapes.push_back({"Connect plus 85 logins" + on, {connect_and_logins}});
    shapes.push_back(
        {"the blind acknowledgement then 85 logins" + on,
         {connect, established, blind_ack, Logins(channel, 85)}});
    shapes.push_back({"the blind acknowledgement then a 64 KiB datagram of logins" + on,
                      {connect, established, blind_ack, Logins(channel, 0)}});
    shapes.push_back({"the blind acknowledgement then 45 platform queries of 1,400 bytes" + on,
                      {connect, established, blind_ack, PlatformQueries(channel, 45, 1400)}});
    // The blind acknowledgement of every answer the logins could have had,
    // sent later, in case naming them buys more.
    Bytes every_answer;
    for (std::uint16_t seq = 1; seq <= 300; ++seq) {
      every_answer.push_back(17);
      AppendU16(every_answer, seq);
    }
    shapes.push_back({"85 logins, then every answer acknowledged blind" + on,
                      {connect, established, blind_ack, Logins(channel, 85),
                       MakeDataMsg(kMsgAck, 0, 1, every_answer)}});
  }
  return shapes;
}

TEST(Reflection, AnAddressThatNeverReadsGetsBackAtMostThreeTimesWhatItSent) {
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.what);
    LoopHarness loop;
    const sockaddr_in from = LoopbackAddress(42000);
    std::size_t sent = 0;
    ::testing::internal::CaptureStderr();
    for (const Bytes& datagram : shape.datagrams) {
      ASSERT_LE(datagram.size(), kMaxDatagram);
      loop.Receive(from, datagram);
      sent += datagram.size() + kWireOverhead;
      loop.Turn();
    }
    for (int turn = 0; turn < 400 && FindPeer(loop.ctx.peers, from) != nullptr; ++turn) {
      loop.Turn();
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::vector<Bytes> back = loop.sink.To(from);
    const std::size_t back_bytes = loop.sink.BytesTo(from) + kWireOverhead * back.size();
    EXPECT_LE(back_bytes, 3 * sent) << back.size() << " datagrams back";
    EXPECT_GT(back.size(), 1u);  // something was answered
  }
}

// The same requests from a client that reads what it is sent and
// acknowledges it: everything is answered, however much that is.
TEST(Reflection, AClientThatReadsIsAnsweredWhole) {
  LoopHarness loop;
  ScriptedClient& client = loop.AddClient(42001);
  ::testing::internal::CaptureStderr();
  client.Connect(1);
  client.Establish();
  loop.Turn();
  client.AckAll();
  for (int i = 0; i < 45; ++i) {
    Bytes args;
    AppendString(args, std::string(1400, 'p'));
    AppendI32(args, 0);
    client.SendRpc("PlayerStatusByPlatformID", args);
    loop.Turn(0.1);  // two datagrams a turn: below the rate limit
    client.AckAll();
  }
  (void)::testing::internal::GetCapturedStderr();
  int answers = 0;
  for (const Bytes& datagram : client.Received()) {
    SplitDatagram(datagram.data(), datagram.size(), [&](const Msg& msg) {
      answers += msg.type == kMsgData && msg.len > 1400 ? 1 : 0;
    });
  }
  EXPECT_EQ(answers, 45);
  ASSERT_NE(FindPeer(loop.ctx.peers, client.addr()), nullptr);
  EXPECT_TRUE(FindPeer(loop.ctx.peers, client.addr())->reliable.pending.empty());
}

}  // namespace
}  // namespace krv::test
