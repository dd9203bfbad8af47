// A match start through a link that loses a tenth of the datagrams each
// way, with the server's packing on and off: twenty clients that repeat
// what goes unacknowledged, as the game's client does, all reach
// "BeginMatch". The loss is drawn by the clients, on what they send and
// on what they take in, from a fixed seed. Like the game's client, each
// sends what a step has due (acknowledgements, repeats, requests) in one
// datagram, a step every 50 ms, inside the server's per-source rate.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lobby/rpc_args.h"
#include "lobby/rpc_reader.h"
#include "support/process.h"
#include "support/test_client.h"
#include "support/udp.h"

namespace krv::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr double kLoss = 0.10;
constexpr auto kRepeatAfter = milliseconds(300);
// Once established the client keeps its session alive with a ping a
// second, whatever else it sends: what lets the server repeat what the
// loss took when the client has nothing else to acknowledge.
constexpr auto kPingEvery = milliseconds(1000);

class LossyClient {
 public:
  // `ping_every` zero: the client never pings, it only acknowledges and
  // repeats.
  LossyClient(std::uint16_t server_port, std::int32_t peer_num, std::mt19937& rng,
              Clock::duration ping_every = kPingEvery)
      : server_port_(server_port), peer_num_(peer_num), rng_(rng), ping_every_(ping_every),
        next_seq_(static_cast<std::uint16_t>(peer_num)) {}

  // One step: what arrived, then what is due again, in one datagram.
  void Step(Clock::time_point now) {
    while (auto datagram = socket_.Receive(milliseconds(0))) {
      if (!Lost()) Take(*datagram);
    }
    if (stage_ == Stage::kConnecting && now - last_handshake_ >= kRepeatAfter) {
      std::array<std::uint8_t, 16> identity{};
      for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<std::uint8_t>(i);
      Send(MakeSystemMsg(kSysConnect, MakeConnectBody(peer_num_, identity)));
      last_handshake_ = now;
    } else if (stage_ == Stage::kEstablishing && now - last_handshake_ >= kRepeatAfter) {
      Send(MakeSystemMsg(kSysEstablished, {}));
      last_handshake_ = now;
    }
    if (stage_ >= Stage::kLoggingIn && ping_every_ != Clock::duration::zero() &&
        now - last_ping_ >= ping_every_) {
      Send(MakeSystemMsg(kSysPing, Bytes(8, 0x11)));
      last_ping_ = now;
    }
    for (auto& [seq, pending] : unacked_) {
      if (now - pending.sent >= kRepeatAfter) {
        Send(pending.message);
        pending.sent = now;
      }
    }
    if (!outbox_.empty() && !Lost()) socket_.SendTo(server_port_, outbox_);
    outbox_.clear();
  }

  bool in_match() const { return stage_ == Stage::kInMatch; }
  std::string stage() const { return std::to_string(static_cast<int>(stage_)); }

 private:
  enum class Stage { kConnecting, kEstablishing, kLoggingIn, kQueued, kSelecting, kInMatch };
  struct Pending {
    Bytes message;
    Clock::time_point sent;
  };

  bool Lost() { return std::uniform_real_distribution<double>(0, 1)(rng_) < kLoss; }
  void Send(const Bytes& message) { outbox_.insert(outbox_.end(), message.begin(), message.end()); }
  void SendRpc(std::string_view name, const Bytes& args = {}) {
    const std::uint16_t seq = next_seq_++;
    const Bytes message = MakeDataMsg(kMsgData, 17, seq, MakeRpc(name, args));
    unacked_[seq] = {message, Clock::now()};
    Send(message);
  }

  void Take(const Bytes& datagram) {
    std::vector<Bytes> released;
    SplitDatagram(datagram.data(), datagram.size(), [&](const Msg& msg) {
      if (msg.type == kMsgSystem && msg.len > 0 && msg.data[0] == kSysConnectReply &&
          stage_ == Stage::kConnecting) {
        stage_ = Stage::kEstablishing;
        last_handshake_ = Clock::time_point{};
      } else if (msg.type == kMsgAck) {
        for (std::uint32_t i = 0; i + 3 <= msg.len; i += 3) {
          unacked_.erase(static_cast<std::uint16_t>(msg.data[i + 1] | msg.data[i + 2] << 8));
        }
      } else if (msg.type == kMsgData && msg.channel == 17) {
        Send(MakeAck(next_ack_seq_++, msg.channel, msg.seq));
        if (static_cast<std::int16_t>(msg.seq - expected_) >= 0) {
          held_.emplace(msg.seq, Bytes(msg.data, msg.data + msg.len));
        }
        for (auto at = held_.find(expected_); at != held_.end(); at = held_.find(expected_)) {
          released.push_back(std::move(at->second));
          held_.erase(at);
          ++expected_;
        }
      }
    });
    for (const Bytes& payload : released) Deliver(payload);
  }

  void Deliver(const Bytes& payload) {
    R reader;
    std::string name;
    if (!DecodeRpcName(payload.data(), payload.size(), name, reader)) return;
    if (name == "VersionCheck" && stage_ == Stage::kEstablishing) {
      stage_ = Stage::kLoggingIn;
      SendRpc("ClientLogin", LoginArgs(1000 + peer_num_));
    } else if (name == "PartySize" && stage_ == Stage::kLoggingIn) {
      stage_ = Stage::kQueued;
      SendRpc("JPR", MakeInt32Args(2));
    } else if (name == "FullRoomTimer" && stage_ == Stage::kQueued) {
      stage_ = Stage::kSelecting;
      for (const auto& [rpc, args] : LoadoutAndReadyRpcs()) SendRpc(rpc, args);
    } else if (name == "BeginMatch") {
      stage_ = Stage::kInMatch;
    }
  }

  UdpSocket socket_;
  const std::uint16_t server_port_;
  const std::int32_t peer_num_;
  std::mt19937& rng_;
  const Clock::duration ping_every_;
  Stage stage_ = Stage::kConnecting;
  Clock::time_point last_handshake_{};
  Clock::time_point last_ping_{};
  std::uint16_t next_seq_;
  std::uint16_t next_ack_seq_ = 0;
  std::uint16_t expected_ = 1;
  std::map<std::uint16_t, Bytes> held_;
  std::map<std::uint16_t, Pending> unacked_;
  Bytes outbox_;
};

// Twenty clients through one server from a fixed seed: how many reached
// "BeginMatch" within 30 s, and the server's log.
struct LossyRun {
  int in_match = 0;
  std::string log;
  std::vector<std::string> stuck;  // "client i at stage s" for the others
};

LossyRun RunLossyMatch(const char* coalesce, std::uint32_t seed, Clock::duration ping_every) {
  LossyRun run;
  const std::uint16_t port = FreePort();
  ServerProcess server;
  if (!server.Start({"--no-http", "--quiet", "--port", std::to_string(port), "--coalesce",
                     coalesce, "--bots", "0", "--launch-delay", "0", "--selection-timeout",
                     "30"})) {
    run.log = server.Log();
    return run;
  }
  std::mt19937 rng(seed);
  std::vector<std::unique_ptr<LossyClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<LossyClient>(port, 100 + i, rng, ping_every));
  }
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (run.in_match < 20 && Clock::now() < deadline) {
    run.in_match = 0;
    for (auto& client : clients) {
      client->Step(Clock::now());
      run.in_match += client->in_match() ? 1 : 0;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (!clients[i]->in_match()) {
      run.stuck.push_back("client " + std::to_string(i) + " at stage " + clients[i]->stage());
    }
  }
  EXPECT_EQ(server.Stop(), 0);
  run.log = server.Log();
  return run;
}

TEST(LossyLink, TwentyClientsReachBeginMatchWithPackingOnAndOff) {
  for (const char* coalesce : {"on", "off"}) {
    SCOPED_TRACE(std::string("--coalesce ") + coalesce);
    const LossyRun run = RunLossyMatch(coalesce, 27, kPingEvery);
    EXPECT_EQ(run.in_match, 20) << run.log.substr(0, 4000);
    for (const std::string& stuck : run.stuck) ADD_FAILURE() << stuck;
  }
}

// A measurement, not part of the suite (run with
// --gtest_also_run_disabled_tests): clients that ping every 5 s, and
// clients that never ping, ten seeds each, and how many runs had all
// twenty reach "BeginMatch".
class LossyLinkRarePings : public ::testing::TestWithParam<int> {};

TEST_P(LossyLinkRarePings, DISABLED_TenSeeds) {
  const auto ping_every = std::chrono::seconds(GetParam());
  int whole = 0;
  for (std::uint32_t seed = 1; seed <= 10; ++seed) {
    const LossyRun run = RunLossyMatch("on", seed, ping_every);
    whole += run.in_match == 20 ? 1 : 0;
    std::cout << "ping every " << GetParam() << " s, seed " << seed << ": " << run.in_match
              << "/20 in the match, timeouts "
              << [&] {
                   std::size_t n = 0;
                   for (std::size_t at = run.log.find("Reliable message timeout");
                        at != std::string::npos;
                        at = run.log.find("Reliable message timeout", at + 1)) {
                     ++n;
                   }
                   return n;
                 }()
              << "\n";
  }
  std::cout << "ping every " << GetParam() << " s: " << whole << " of 10 runs whole\n";
}

INSTANTIATE_TEST_SUITE_P(Intervals, LossyLinkRarePings, ::testing::Values(5, 0));

}  // namespace
}  // namespace krv::test
