// One whole match start in process: a client connects, logs in, queues, is
// joined by nine bots, chooses, says it is ready and is sent into the match,
// through the intake and the turn timers of the main loop at hand-set times.
// Every datagram it is sent is checked byte for byte: the acknowledgements
// of its own messages, and the RPCs, numbered from 1 without a gap, whose
// sequence is the one the end-to-end test sees from the real server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lobby/rpc_args.h"
#include "lobby_e2e.h"
#include "lobby_values.h"
#include "support/loop_harness.h"

namespace krv::test {
namespace {

struct Sent {
  double at = 0;  // time of the intake or turn that sent it
  Bytes bytes;
};

class OneClientRoad : public ::testing::TestWithParam<bool> {
 protected:
  OneClientRoad() {
    loop_.ctx.bot_fill_interval = 0.1;
    loop_.ctx.selection_timeout = 30;
    loop_.ctx.launch_delay = 0.5;
    loop_.ctx.zone_port = 7777;
    loop_.ctx.offline_bots = GetParam();
  }

  // Runs one step of the road and notes the time of what it sent.
  template <typename Step>
  void Run(Step&& step) {
    const std::size_t before = client_.Received().size();
    step();
    const std::vector<Bytes> got = client_.Received();
    for (std::size_t i = before; i < got.size(); ++i) sent_.push_back({loop_.now, got[i]});
    client_.AckAll();
  }

  // Turns every 50 ms until the client has been sent `name` (at most 10 s).
  void TurnsUntil(const std::string& name) {
    for (int turn = 0; turn < 200 && !SentRpc(name); ++turn) Run([&] { loop_.Turn(); });
    ASSERT_TRUE(SentRpc(name)) << name;
  }

  bool SentRpc(const std::string& name) const {
    for (const Sent& s : sent_) {
      if (s.bytes.size() > 5 && s.bytes[0] == 0x89 &&
          std::string(s.bytes.begin(), s.bytes.end()).find(name) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  LoopHarness loop_;
  ScriptedClient& client_ = loop_.AddClient(41000);
  std::vector<Sent> sent_;
};

TEST_P(OneClientRoad, OneClientWithNineBotsDatagramByDatagram) {
  const bool offline = GetParam();
  std::array<std::uint8_t, 16> identity{};
  for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<std::uint8_t>(i);
  Bytes reply_body(loop_.server.identity.begin(), loop_.server.identity.end());
  AppendI32(reply_body, 1);
  AppendBytes(reply_body, identity.data(), identity.size());
  AppendI32(reply_body, 1);
  for (int i = 0; i < 3; ++i) AppendF64(reply_body, loop_.now);

  ::testing::internal::CaptureStderr();
  Run([&] { client_.Connect(1); });
  Run([&] { client_.Establish(); });
  std::vector<std::uint16_t> client_seqs;  // what the server must acknowledge, in order
  Run([&] { client_seqs.push_back(client_.SendRpc("ClientLogin", LoginArgs(42))); });
  loop_.now += 0.01;
  double queued_at = loop_.now;
  Run([&] { client_seqs.push_back(client_.SendRpc("JPR", I32(2))); });
  TurnsUntil("FullRoomTimer");
  const std::pair<const char*, std::int32_t> choices[] = {
      {"ClientSelectShip", 3}, {"ClientSelectWeapon", 2}, {"ClientSelectAvatar", 1}};
  for (const auto& choice : choices) {
    loop_.now += 0.01;
    Run([&] { client_seqs.push_back(client_.SendRpc(choice.first, I32(choice.second))); });
  }
  loop_.now += 0.01;
  Run([&] { client_seqs.push_back(client_.SendRpc("ClientReady")); });
  TurnsUntil(offline ? "BeginOfflineBotMatch" : "BeginMatch");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("retransmitindo"), std::string::npos) << log;

  // The handshake, then acknowledgements and RPCs.
  ASSERT_GE(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].bytes, MakeSystemMsg(kSysConnectReply, reply_body));
  std::size_t acks = 0;
  std::uint16_t next_seq = 1;
  std::vector<NamedRpc> rpcs;
  std::vector<Sent> updates;
  for (std::size_t i = 1; i < sent_.size(); ++i) {
    const Bytes& d = sent_[i].bytes;
    if (d[0] == 0x03) {
      ASSERT_LT(acks, client_seqs.size());
      EXPECT_EQ(d, MakeAck(static_cast<std::uint16_t>(acks), 17, client_seqs[acks])) << i;
      ++acks;
      continue;
    }
    std::string name;
    R reader;
    Msg msg;
    SplitDatagram(d.data(), d.size(), [&msg](const Msg& m) { msg = m; });
    ASSERT_TRUE(DecodeRpcName(msg.data, msg.len, name, reader)) << i;
    const Bytes args(msg.data + reader.pos, msg.data + msg.len);
    EXPECT_EQ(d, MakeDataMsg(1, 17, next_seq, MakeRpc(name, args))) << i << " " << name;
    ++next_seq;
    if (name == "UpdateQueue") {
      updates.push_back({sent_[i].at, args});
      continue;
    }
    rpcs.push_back({name, args});
  }
  EXPECT_EQ(acks, client_seqs.size());

  // The login's three answers after "VersionCheck", then the road.
  ASSERT_GE(rpcs.size(), 4u);
  EXPECT_EQ(rpcs[0].name, "VersionCheck");
  EXPECT_EQ(rpcs[1].name, "PartySize");
  EXPECT_EQ(rpcs[2].name, "MinSoloLvl");
  EXPECT_EQ(rpcs[3].name, "MaintStatusUpdt");
  const std::vector<NamedRpc> road(rpcs.begin() + 4, rpcs.end());
  const std::vector<NamedRpc> expected = OneClientWithNineBotsRoad(offline);
  ASSERT_EQ(Names(road), Names(expected));
  for (std::size_t i = 0; i < road.size(); ++i) {
    EXPECT_EQ(road[i].args, expected[i].args) << i << " " << road[i].name;
  }

  // One report on joining and one per bot: the count of participants, the
  // match size, the client's place and the seconds since the room was made.
  ASSERT_EQ(updates.size(), 10u);
  for (std::size_t k = 0; k < updates.size(); ++k) {
    EXPECT_EQ(updates[k].bytes,
              MakeUpdateQueueArgs(static_cast<std::int32_t>(k + 1), 10, 1,
                                  static_cast<float>(updates[k].at - queued_at)))
        << k;
  }
}

INSTANTIATE_TEST_SUITE_P(ZoneAndOfflineBots, OneClientRoad, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Offline" : "Zone"; });

}  // namespace
}  // namespace krv::test
