// The room pass visits only the rooms with something due. In process: a
// lobby full of rooms whose matches run with every player there leaves the
// schedule, while the rooms with a timer, a bot to add or a grace to expire
// are served at their time, in creation order; and a long random session of
// many clients, played once with the schedule and once with every room
// marked due before every pass (what a walk over all rooms does), sends the
// same datagrams and writes the same log, byte for byte.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lobby/internal.h"
#include "lobby_harness.h"
#include "log/log_budget.h"
#include "support/loop_harness.h"
#include "support/test_client.h"

namespace krv::test {
namespace {

class RoomSchedule : public RoomHarness {
 protected:
  // The room without marking it due, as RoomOf does.
  const Room& Peek(std::int32_t id) const {
    return ctx_.rooms.at(static_cast<std::size_t>(RoomIndex(ctx_, id)));
  }
};

TEST_F(RoomSchedule, IdleRoomsLeaveTheScheduleAndDueRoomsAreServedAtTheirTime) {
  ctx_.match_size = 10;
  ctx_.rejoin_grace = 30;
  // 300 running matches, each with its one player there: nothing due, ever.
  std::vector<std::int32_t> idle;
  std::vector<LobbyPeer*> idle_players;
  for (std::int32_t c = 1; c <= 300; ++c) {
    idle_players.push_back(&Connect(c, 1000 + c));
    idle.push_back(NewRoom(RoomPhase::Match, {c}, 9));
  }
  LobbyPeer& dropper = Connect(901, 1901);
  LobbyPeer& watcher = Connect(902, 1902);
  const std::int32_t grace = NewRoom(RoomPhase::Match, {901, 902}, 8);
  LobbyPeer& chooser = Connect(903, 1903);
  const std::int32_t selecting = NewRoom(RoomPhase::Selection, {903}, 9);
  RoomOf(selecting).last_timer_sent = 100.0;
  RoomOf(selecting).selection_deadline = 103.5;
  LobbyPeer& queued = Connect(904, 1904);
  ctx_.now = 100.0;
  HandleQueueRequest(ctx_, PeerOf(queued), 1, 100.0);  // a new room, a bot every second
  const std::int32_t queuing = ctx_.client_room.at(904);
  TakeAll();

  UpdateRooms(ctx_, 100.5);  // every room was marked when it was made
  for (const std::int32_t id : idle) EXPECT_FALSE(Peek(id).scheduled) << id;
  EXPECT_FALSE(Peek(grace).scheduled);
  std::vector<std::int32_t> scheduled;
  for (const auto& entry : ctx_.room_schedule) scheduled.push_back(entry.second);
  EXPECT_EQ(scheduled, (std::vector<std::int32_t>{selecting, queuing}));

  ctx_.now = 100.6;
  Drop(dropper);  // its seat waits 30 s: the room is filed under that time
  EXPECT_EQ(Names(Take(watcher)), std::vector<std::string>{"RemovePlayer"});
  UpdateRooms(ctx_, 100.7);
  EXPECT_EQ(ctx_.room_schedule.size(), 3u);
  ASSERT_TRUE(Peek(grace).scheduled);
  EXPECT_LE(Peek(grace).scheduled_at, 130.6);
  EXPECT_GT(Peek(grace).scheduled_at, 130.5);

  // At 101.0 the queue gets its first bot and the selection its timer.
  UpdateRooms(ctx_, 101.0);
  EXPECT_EQ(Names(Take(chooser)), std::vector<std::string>{"FullRoomTimer"});
  EXPECT_EQ(Names(Take(queued)), std::vector<std::string>{"UpdateQueue"});
  EXPECT_EQ(Peek(queuing).bots.size(), 1u);
  // At the deadline the selection launches; at 130.6 the grace ends and
  // the room, a match with every remaining player there, leaves the
  // schedule again.
  UpdateRooms(ctx_, 103.5);
  EXPECT_EQ(Peek(selecting).phase, RoomPhase::Launch);
  UpdateRooms(ctx_, 130.6);
  EXPECT_EQ(Peek(grace).clients.size(), 1u);
  EXPECT_FALSE(Peek(grace).scheduled);
  EXPECT_TRUE(Take(watcher).empty());  // an expiry is silent
  for (LobbyPeer* player : idle_players) EXPECT_TRUE(Take(*player).empty());
}

// The last player who is not ready leaves: the next pass, 50 ms later,
// launches the room, not the pass of its next timer up to a second on.
TEST_F(RoomSchedule, TheLastNotReadyPlayerLeavingLaunchesOnTheNextPass) {
  LobbyPeer& ready = Connect(1, 101);
  LobbyPeer& leaving = Connect(2, 102);
  const std::int32_t id = NewRoom(RoomPhase::Selection, {1, 2}, 0);
  Room& room = RoomOf(id);
  room.selection_deadline = 200.0;
  room.last_timer_sent = 100.0;
  room.clients[0].ready = true;
  ::testing::internal::CaptureStderr();
  UpdateRooms(ctx_, 100.0);
  ASSERT_TRUE(Peek(id).scheduled);
  EXPECT_GT(Peek(id).scheduled_at, 100.9);  // the next "FullRoomTimer"
  ctx_.now = 100.0;
  Call(leaving, "LPR");
  UpdateRooms(ctx_, 100.05);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Peek(id).phase, RoomPhase::Launch);
  EXPECT_DOUBLE_EQ(Peek(id).launch_at, 100.05 + ctx_.launch_delay);
  (void)Take(ready);
}

// One lobby run twice: `scheduled` as the server runs it, `walked` with
// every room marked due before each pass. Each step is applied to both,
// and what each sends and logs is compared at once.
class Twins {
 public:
  Twins() {
    for (LoopHarness* loop : {&scheduled_, &walked_}) {
      loop->ctx.match_size = 4;
      loop->ctx.max_bots = 3;
      loop->ctx.bot_fill_interval = 0.3;
      loop->ctx.selection_timeout = 2;
      loop->ctx.launch_delay = 0.5;
      loop->ctx.rejoin_grace = 1.5;
      loop->ctx.zone_host = "127.0.0.1";
    }
  }

  // Applies `step` to both lobbies; false at the first difference.
  template <typename Step>
  bool Both(const Step& step) {
    std::string logs[2];
    LoopHarness* loops[2] = {&scheduled_, &walked_};
    for (int k = 0; k < 2; ++k) {
      // The log's budgets are the process's: each lobby starts the step
      // with them untouched, so that both write the same lines.
      ResetLogBudgets();
      ::testing::internal::CaptureStderr();
      step(*loops[k], k);
      logs[k] = ::testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(logs[0], logs[1]);
    const auto& a = scheduled_.sink.sent();
    const auto& b = walked_.sink.sent();
    EXPECT_EQ(a.size(), b.size());
    for (std::size_t i = compared_; i < std::min(a.size(), b.size()); ++i) {
      EXPECT_TRUE(SameAddress(a[i].to, b[i].to) && a[i].bytes == b[i].bytes) << "datagram " << i;
    }
    compared_ = std::min(a.size(), b.size());
    return logs[0] == logs[1] && a.size() == b.size() && !::testing::Test::HasFailure();
  }

  bool Turn(double advance) {
    return Both([advance](LoopHarness& loop, int k) {
      if (k == 1) {
        for (Room& room : loop.ctx.rooms) MarkRoomDue(loop.ctx, room);
      }
      loop.Turn(advance);
    });
  }

  std::size_t datagrams() const { return scheduled_.sink.sent().size(); }
  std::size_t rooms_started() const { return scheduled_.ctx.next_room_id - 1; }

 private:
  LoopHarness scheduled_;
  LoopHarness walked_;
  std::size_t compared_ = 0;
};

// What a random client does next; every client has its own port.
enum class Act { Connect, Login, Queue, Choose, Ready, Leave, Rejoin, Ack, Disconnect };

TEST(RoomScheduleEquivalence, ARandomSessionGoesExactlyAsAWalkOverEveryRoom) {
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    Twins twins;
    std::mt19937 random(seed);
    constexpr int kClients = 24;
    std::vector<ScriptedClient*> clients[2];
    std::vector<bool> connected(kClients, false);
    bool same = true;
    for (int step = 0; step < 3000 && same; ++step) {
      const auto who = static_cast<std::size_t>(random() % kClients);
      const unsigned roll = random() % 100;
      if (roll < 25) {
        same = twins.Turn(0.01 + 0.01 * static_cast<double>(random() % 40));
        continue;
      }
      Act act = Act::Ack;
      if (!connected[who]) {
        act = Act::Connect;
      } else if (roll < 32) {
        act = Act::Login;
      } else if (roll < 40) {
        act = Act::Queue;
      } else if (roll < 52) {
        act = Act::Choose;
      } else if (roll < 58) {
        act = Act::Ready;
      } else if (roll < 61) {
        act = Act::Leave;
      } else if (roll < 64) {
        act = Act::Rejoin;
      } else if (roll < 67) {
        act = Act::Disconnect;
      }
      const auto value = static_cast<std::int32_t>(random() % 4);
      same = twins.Both([&](LoopHarness& loop, int k) {
        if (clients[k].size() < kClients) {
          for (int i = 0; i < kClients; ++i) {
            clients[k].push_back(&loop.AddClient(static_cast<std::uint16_t>(43000 + i)));
          }
        }
        ScriptedClient& c = *clients[k][who];
        switch (act) {
          case Act::Connect:
            c.Connect(static_cast<std::int32_t>(who) + 1);
            c.Establish();
            break;
          case Act::Login: c.SendRpc("ClientLogin", LoginArgs(500 + static_cast<int>(who))); break;
          case Act::Queue: c.SendRpc("JPR", I32(1)); break;
          case Act::Choose: {
            static const char* const kChoices[] = {"ClientSelectShip", "ClientSelectWeapon",
                                                   "ClientSelectAvatar", "ClientSelectOp"};
            c.SendRpc(kChoices[value], value == 3 ? Concat({I32(2), I32(1)}) : I32(value));
            break;
          }
          case Act::Ready: c.SendRpc("ClientReady"); break;
          case Act::Leave: c.SendRpc(value < 2 ? "ClientLeaveQueue" : "LPR"); break;
          case Act::Rejoin: c.SendRpc("ClientRejoin", Bytes{static_cast<std::uint8_t>(value & 1)}); break;
          case Act::Ack: c.AckAll(); break;
          case Act::Disconnect: loop.Receive(c.addr(), MakeSystemMsg(kSysDisconnect, {})); break;
        }
      });
      if (act == Act::Connect) connected[who] = true;
      if (act == Act::Disconnect) connected[who] = false;
    }
    EXPECT_TRUE(same);
    // The session went through many rooms and their timers.
    EXPECT_GT(twins.rooms_started(), 5u);
    EXPECT_GT(twins.datagrams(), 2000u);
  }
}

}  // namespace
}  // namespace krv::test
