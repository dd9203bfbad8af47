// The socket work on a real socket on 127.0.0.1, driven as the main loop
// drives it: a batch a turn, taken in a few datagrams at a time (the rest
// left for the next turn), with the threads the batches ready once one
// has been taken in whole, an answer sent through the sink for each, the
// sink flushed every turn. Inline, on the socket threads, and in auto with
// the work handed to the threads and taken back every 97 datagrams, every
// datagram is taken in once and in order, and every answer reaches its
// peer once and in order.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "clock/clock.h"
#include "main/receive_batch.h"
#include "main/server.h"
#include "main/socket_work.h"
#include "support/recorder_sink.h"
#include "support/udp.h"

namespace krv::test {
namespace {

using std::chrono::milliseconds;

Bytes Numbered(int i) {
  return {static_cast<std::uint8_t>(i & 0xff), static_cast<std::uint8_t>(i >> 8)};
}

// The numbers a peer receives until `expected` have come or it has heard
// nothing for two seconds.
void Collect(const UdpSocket& peer, std::size_t expected, std::vector<int>& got) {
  while (got.size() < expected) {
    const auto datagram = peer.Receive(milliseconds(2000));
    if (!datagram) return;
    got.push_back(datagram->size() == 2 ? (*datagram)[0] | ((*datagram)[1] << 8) : -1);
  }
}

struct WorkCase {
  const char* what;
  SocketMode mode;
  int senders;
  // Auto: datagrams between two changes of hands, a number prime to the
  // waves, so that a change finds datagrams still waiting; 0: none.
  int switch_every;
};

TEST(SocketWorkTest, EveryWayTakesInAndAnswersEachDatagramOnceAndInOrder) {
  const WorkCase cases[] = {
      {"inline", SocketMode::kInline, 0, 0},
      {"threads", SocketMode::kThreads, 2, 0},
      {"auto, handed over and taken back", SocketMode::kAuto, 2, 97},
  };
  constexpr int kDatagrams = 2000;
  constexpr int kWave = 50;
  constexpr int kTakenPerTurn = 7;  // less than a batch: the rest waits a turn
  for (const WorkCase& c : cases) {
    SCOPED_TRACE(c.what);
    sockaddr_in address{};
    const int sock = BoundLoopbackSocket(address);
    ASSERT_GE(sock, 0);
    UdpSocket client;
    UdpSocket peers[2];
    for (const UdpSocket& peer : peers) peer.SetReceiveBuffer(4 << 20);
    std::vector<int> answers[2];
    std::atomic<std::uint64_t> sent{0};
    int next = 0;
    int wrong = 0;
    int switches = 0;
    int ready = 0;  // batches taken in the turn of the one before
    {
      SocketWork work;
      std::string error;
      ASSERT_TRUE(StartSocketWork(work, c.mode, sock, c.senders, sent, error)) << error;
      std::atomic<int> taken{0};
      std::atomic<bool> quit{false};  // the loop gave up: stop sending
      // Waves, each sent once the last has been taken in, so that the
      // kernel's buffer never has to hold more than one.
      std::thread source([&] {
        for (int i = 0; i < kDatagrams; ++i) {
          for (int waits = 0; i % kWave == 0 && taken.load() < i && !quit && waits < 2000;
               ++waits) {
            std::this_thread::sleep_for(milliseconds(1));
          }
          client.SendTo(ntohs(address.sin_port), Numbered(i));
        }
      });
      std::thread readers[2];
      for (int p = 0; p < 2; ++p) {
        readers[p] = std::thread([&, p] { Collect(peers[p], kDatagrams / 2, answers[p]); });
      }
      bool threads = work.threads;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (int turns = 0;
           next < kDatagrams && turns < 20000 && std::chrono::steady_clock::now() < deadline;
           ++turns) {
        if (c.switch_every > 0) HandOverSocketWork(work, (next / c.switch_every) % 2 == 1);
        if (work.threads != threads) ++switches;
        threads = work.threads;
        const TurnBatch turn = NextBatch(work, MonotonicSeconds);
        ASSERT_FALSE(turn.failed);
        ReceiveBatch* batch = turn.batch;
        for (int batches = 0; batch != nullptr && batches < 4; ++batches) {
          ReceivedDatagram datagram;
          for (int i = 0; i < kTakenPerTurn && TakeDatagram(*batch, datagram); ++i) {
            if (datagram.size != 2 || (datagram.data[0] | (datagram.data[1] << 8)) != next) {
              ++wrong;
            }
            work.sink->Send(LoopbackAddress(peers[next % 2].local_port()), Numbered(next));
            ++next;
          }
          taken.store(next);
          const bool whole = batch->next == batch->count;
          BatchTakenIn(work, *batch);
          if (!whole) break;
          batch = ReadyBatch(work);
          if (batch != nullptr) ++ready;
        }
        work.sink->Flush();
      }
      quit = true;
      source.join();
      StopSocketWork(work);  // the senders send everything handed first
      for (std::thread& reader : readers) reader.join();
    }
    ::close(sock);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(next, kDatagrams);
    EXPECT_EQ(sent.load(), static_cast<std::uint64_t>(kDatagrams));
    if (c.switch_every > 0) {
      EXPECT_GE(switches, 10);
    }
    // Waves of 50 come in more than one batch: the threads have some ready.
    if (c.mode == SocketMode::kInline) {
      EXPECT_EQ(ready, 0);
    } else if (c.mode == SocketMode::kThreads) {
      EXPECT_GT(ready, 0);
    }
    for (int p = 0; p < 2; ++p) {
      std::vector<int> expected;
      for (int i = p; i < kDatagrams; i += 2) expected.push_back(i);
      EXPECT_EQ(answers[p], expected) << "peer " << p;
    }
  }
}

double hand_set_now = 100;
double HandSetClock() { return hand_set_now; }

// In auto, /metrics shows who has the socket work and counts each change of
// hands: a second of full windows gives it to the threads, five calm seconds
// take it back.
TEST(SocketWorkTest, AutoShowsWhoHasTheWorkAndCountsEachChangeOfHands) {
  sockaddr_in address{};
  const int sock = BoundLoopbackSocket(address);
  ASSERT_GE(sock, 0);
  std::atomic<std::uint64_t> sent{0};
  LobbyMetrics metrics;
  {
    SocketWork work;
    std::string error;
    ASSERT_TRUE(StartSocketWork(work, SocketMode::kAuto, sock, 1, sent, error)) << error;
    SteerSocketWork(work, HandSetClock, metrics);
    EXPECT_EQ(metrics.socket_work_on_threads.load(), 0u);
    // Busy windows: nothing waited, 10,000 datagrams a window.
    for (int windows = 0; windows < 10 && !work.threads; ++windows) {
      hand_set_now += kStrategyWindowSeconds;
      Bump(metrics.datagrams_received, 10000);
      SteerSocketWork(work, HandSetClock, metrics);
    }
    EXPECT_TRUE(work.threads);
    EXPECT_EQ(metrics.socket_work_on_threads.load(), 1u);
    EXPECT_EQ(metrics.socket_work_to_threads.load(), 1u);
    // Calm windows, then turns until the receiver has parked.
    for (int turns = 0; turns < 200 && work.threads; ++turns) {
      hand_set_now += kStrategyWindowSeconds;
      SteerSocketWork(work, HandSetClock, metrics);
      if (work.taking_back) std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_FALSE(work.threads);
    EXPECT_EQ(metrics.socket_work_on_threads.load(), 0u);
    EXPECT_EQ(metrics.socket_work_to_lobby_thread.load(), 1u);
    EXPECT_EQ(metrics.socket_work_to_threads.load(), 1u);
    StopSocketWork(work);
  }
  ::close(sock);
}

}  // namespace
}  // namespace krv::test
