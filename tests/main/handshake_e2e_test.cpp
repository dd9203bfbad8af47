// The session handshake through the real binary: the Connect reply byte for
// byte, refused Connect requests, the one "VersionCheck" per session, ping
// and pong, "Server restarted", Disconnect, and the channel-17 numbering that
// starts at the client's peer number.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/metrics_reader.h"
#include "support/process.h"
#include "support/test_client.h"

namespace krv::test {
namespace {

constexpr std::uint8_t kConnectReply = 2;
constexpr std::uint8_t kDisconnect = 5;
constexpr std::uint8_t kPong = 101;

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes Reason(std::string_view text) {
  Bytes body;
  AppendString(body, text);
  return body;
}

const Bytes kPingBody{1, 2, 3, 4, 5, 6, 7, 8};

class Handshake : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    ASSERT_TRUE(server_.Start({"--no-http", "--port", std::to_string(port_)})) << server_.Log();
  }

  // Sends a ping and returns the Disconnect it earns from a peer that is not
  // established. The server answers in order, so whatever an earlier message
  // of this client caused has arrived by then.
  static std::optional<ReceivedSystem> PingExpectingRestart(TestClient& client) {
    client.SendPing(kPingBody);
    return client.WaitSystem(kDisconnect);
  }

  ServerProcess server_;
  std::uint16_t port_ = 0;
};

TEST_F(Handshake, ConnectReplyCarriesBothIdentitiesAndThreeEqualTimes) {
  TestClient client(port_);
  const auto reply = client.Connect(5);
  ASSERT_TRUE(reply) << server_.Log();
  EXPECT_TRUE(server_.WaitForLog("[krvserv] Connect peerNum=5\n"));

  // The datagram as a whole: system header, id 2, then the 64-byte body.
  const auto datagrams = client.Datagrams();
  ASSERT_EQ(datagrams.size(), 1u);
  const Bytes& bytes = datagrams[0].bytes;
  ASSERT_EQ(bytes.size(), 69u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 5), (Bytes{0x07, 0x00, 0x00, 0x41, 0x02}));
  Bytes expected_middle{0x01, 0x00, 0x00, 0x00};
  for (std::uint8_t i = 0; i < 16; ++i) expected_middle.push_back(i);
  AppendI32(expected_middle, 5);
  EXPECT_EQ(Bytes(bytes.begin() + 21, bytes.begin() + 45), expected_middle);

  EXPECT_EQ(reply->server_peer_num, 1);
  EXPECT_EQ(reply->peer_num, 5);
  EXPECT_EQ(reply->times[0], reply->times[1]);
  EXPECT_EQ(reply->times[1], reply->times[2]);
  EXPECT_GT(reply->times[0], 0.0);

  // The server identity is drawn once per process: every reply carries it.
  TestClient other(port_);
  const auto other_reply = other.Connect(6, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
  ASSERT_TRUE(other_reply);
  EXPECT_EQ(other_reply->server_identity, reply->server_identity);
  EXPECT_EQ(other_reply->identity[0], 9);
  EXPECT_GE(other_reply->times[0], reply->times[0]);
}

TEST_F(Handshake, ConnectBodiesAcceptedAndRefused) {
  const std::array<std::uint8_t, 16> id{};
  const auto with_text_length = [&](Bytes length_varint) {
    Bytes body = std::move(length_varint);
    const Bytes rest = MakeConnectBody(3, id);
    // Replace the one-byte length of the regular body by the given varint.
    body.insert(body.end(), rest.begin() + 1, rest.end());
    return body;
  };
  const struct {
    const char* what;
    Bytes body;
    bool accepted;
  } cases[] = {
      {"regular body", MakeConnectBody(3, id), true},
      {"bytes after the unused field are ignored", MakeConnectBody(3, id, kProtocolName, 40), true},
      {"length written in five bytes", with_text_length({0x8c, 0x80, 0x80, 0x80, 0x00}), true},
      {"other protocol version", MakeConnectBody(3, id, "uLinkP2P 1.5"), false},
      {"protocol text with a suffix", MakeConnectBody(3, id, "uLinkP2P 1.60"), false},
      {"27 bytes after the text", MakeConnectBody(3, id, kProtocolName, 27), false},
      {"length varint longer than five bytes",
       with_text_length({0x8c, 0x80, 0x80, 0x80, 0x80, 0x00}), false},
      {"length varint cut off", Bytes{0x8c}, false},
      {"text longer than the body", Bytes{0x0c, 'u', 'L', 'i', 'n', 'k'}, false},
      {"empty body", Bytes{}, false},
  };
  int refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestClient client(port_);
    client.SendSystem(1, c.body);
    const auto restart = PingExpectingRestart(client);
    ASSERT_TRUE(restart);
    EXPECT_EQ(client.WaitSystem(kConnectReply, milliseconds(0)).has_value(), c.accepted);
    if (!c.accepted) ++refused;
    // The first refusal is written with its sender; the rest of the minute's
    // are counted.
    if (refused > 0) {
      EXPECT_TRUE(server_.WaitForLog("[krvserv] bad Connect (peer 127.0.0.1:"));
    }
    EXPECT_EQ(server_.CountInLog("[krvserv] bad Connect (peer 127.0.0.1:"), refused > 0 ? 1 : 0);
  }
  // At the stop, what the minute left out.
  EXPECT_EQ(server_.Stop(), 0);
  EXPECT_EQ(server_.CountInLog("[krvserv] bad Connect: " + std::to_string(refused - 1) +
                               " linhas omitidas no último minuto (exemplo: 127.0.0.1:"),
            1)
      << server_.Log();
}

TEST_F(Handshake, VersionCheckOncePerSession) {
  TestClient client(port_);
  ASSERT_TRUE(client.Connect(4));
  client.Establish();
  const auto greeting = client.WaitRpc("VersionCheck");
  ASSERT_TRUE(greeting) << server_.Log();
  EXPECT_EQ(greeting->channel, 17);
  EXPECT_EQ(greeting->seq, 1);
  Bytes args{0x07};
  const Bytes version = Text("1.0.6.3");
  args.insert(args.end(), version.begin(), version.end());
  EXPECT_EQ(greeting->ArgBytes(), args);
  EXPECT_TRUE(server_.WaitForLog("[krvserv] ConnectionEstablished peerNum=4\n"));
  EXPECT_TRUE(
      server_.WaitForLog("[krvserv] -> RPC VersionCheck client=-1 ch=17 seq=1 pending=1\n"));

  // The message as a whole: data header on channel 17, seq 1, 22 bytes.
  Bytes message{0x89, 0x01, 0x00, 0x16};
  const Bytes rpc = MakeRpc("VersionCheck", args);
  message.insert(message.end(), rpc.begin(), rpc.end());
  EXPECT_EQ(client.Datagrams().back().bytes, message);

  // A second ConnectionEstablished in the same session, then a ping that
  // shows the server has handled it.
  client.Establish();
  EXPECT_TRUE(client.Ping());
  EXPECT_EQ(client.CountRpc("VersionCheck"), 1);
  // The server may write a turn's log lines just after its datagrams.
  EXPECT_TRUE(server_.WaitForLog("ConnectionEstablished peerNum=4", std::chrono::seconds(2), 2));
  EXPECT_EQ(server_.CountInLog("-> RPC VersionCheck"), 1);
  EXPECT_EQ(server_.CountInLog("ConnectionEstablished peerNum=4"), 2);

  // A new Connect starts a new session with its own greeting, numbered 1
  // again, and data is refused until the client confirms again.
  ASSERT_TRUE(client.Connect(4));
  client.SendRpc("BeforeEstablish");
  ASSERT_TRUE(PingExpectingRestart(client));
  client.Establish();
  const auto second = client.WaitRpc("VersionCheck");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->seq, 1);
  EXPECT_TRUE(server_.WaitForLog("-> RPC VersionCheck", std::chrono::seconds(2), 2));
  EXPECT_EQ(server_.CountInLog("-> RPC VersionCheck"), 2);
  EXPECT_EQ(server_.CountInLog("BeforeEstablish"), 0);
}

TEST_F(Handshake, PingAnsweredOnlyInsideASession) {
  TestClient client(port_);
  // A stranger, and a client that connected but did not confirm, are told
  // that the server restarted.
  auto restart = PingExpectingRestart(client);
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->body, Reason("Server restarted"));
  EXPECT_EQ(restart->body.size(), 17u);
  ASSERT_TRUE(client.Connect(8));
  restart = PingExpectingRestart(client);
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->body, Reason("Server restarted"));
  EXPECT_FALSE(client.WaitSystem(kPong, milliseconds(0)));

  client.Establish();
  ASSERT_TRUE(client.WaitRpc("VersionCheck"));
  // A short ping is ignored; a long one has its first 8 bytes echoed.
  client.SendPing({1, 2, 3, 4, 5, 6, 7});
  Bytes long_ping = kPingBody;
  long_ping.push_back(0x99);
  client.SendPing(long_ping);
  const auto pong = client.WaitSystem(kPong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->body, kPingBody);
  EXPECT_TRUE(client.Ping());
  EXPECT_FALSE(client.WaitSystem(kPong, milliseconds(0)));
  EXPECT_FALSE(client.WaitSystem(kDisconnect, milliseconds(0)));
  // Nothing of this is logged.
  EXPECT_EQ(server_.CountInLog("Disconnect"), 0);
}

TEST_F(Handshake, DisconnectEndsTheSessionBeforeLaterMessagesOfTheDatagram) {
  TestClient client(port_);
  ASSERT_TRUE(client.Handshake(9));
  Bytes datagram = MakeSystemMsg(5, {});
  const Bytes ping = MakeSystemMsg(100, kPingBody);
  datagram.insert(datagram.end(), ping.begin(), ping.end());
  client.SendRaw(datagram);
  const auto restart = client.WaitSystem(kDisconnect);
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->body, Reason("Server restarted"));
  EXPECT_TRUE(server_.WaitForLog("[krvserv] Disconnect peerNum=9\n"));
  // The entry is gone: the same address starts from scratch.
  ASSERT_TRUE(client.Handshake(9));
}

TEST_F(Handshake, ChannelSeventeenStartsAtThePeerNumber) {
  const struct {
    std::int32_t peer_num;
    std::uint16_t first_seq;
  } cases[] = {{10, 10}, {70000, 4464}, {-1, 65535}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer_num);
    TestClient client(port_);
    ASSERT_TRUE(client.Handshake(c.peer_num));
    EXPECT_TRUE(server_.WaitForLog("Connect peerNum=" + std::to_string(c.peer_num) + "\n"));
    EXPECT_EQ(client.NextSeq(17), c.first_seq);
    const std::string name = "Probe" + std::to_string(c.first_seq);
    EXPECT_EQ(client.SendRpc(name), c.first_seq);
    EXPECT_TRUE(server_.WaitForLog("[krvserv] RPC " + name + " client=-1 ch=17 seq=" +
                                   std::to_string(c.first_seq) + "\n"))
        << server_.Log();
    EXPECT_TRUE(server_.WaitForLog("[krvserv] unhandled RPC " + name + "\n"));
  }
}

// Handshakes from 200 sources at once, faster than any real crowd: the
// minute's 60 "ConnectionEstablished" lines are written, the other 140
// counted on /metrics and summed up in one line, here at the stop.
TEST(HandshakeFlood, EventLinesPastTheirBudgetAreCountedNotWritten) {
  TempDir dir;
  const std::uint16_t port = FreePort();
  const std::uint16_t http_port = FreePort();
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--quiet", "--port", std::to_string(port), "--http-port",
                            std::to_string(http_port), "--accounts-file",
                            dir.File("accounts.json")}))
      << server.Log();
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<TestClient>(port));
    clients.back()->SendSystem(3, {});
  }
  EXPECT_TRUE(WaitForMetric(http_port, "krvserv_log_lines_suppressed_total",
                            [](std::uint64_t n) { return n == 140; }))
      << server.Log();
  EXPECT_EQ(server.CountInLog("[krvserv] ConnectionEstablished peerNum="), 60);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.CountInLog("[krvserv] ConnectionEstablished: 140 linhas omitidas no último "
                              "minuto (exemplo: 127.0.0.1:"),
            1)
      << server.Log();
}

}  // namespace
}  // namespace krv::test
