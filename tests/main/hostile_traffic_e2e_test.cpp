// The real server under a few seconds of hostile UDP traffic from many
// sockets at once: random bytes; well-framed messages of random types,
// channels, sequence numbers and lengths; after a real handshake, reliable
// RPCs with random names and arguments, the lobby's own RPC names with cut
// or random arguments, acknowledgements of messages never sent and
// sequence numbers outside the receive window; sessions opened, broken and
// dropped in a loop; and one socket that floods past the rate limit. Every
// sender keeps to its own loopback socket, runs for a bounded time and a
// bounded count, and draws from a fixed seed, so a failure can be replayed.
//
// Afterwards the server must still be itself: a fresh client completes the
// handshake, logs in and is taken through a whole match to "BeginMatch",
// the operator's probe passes, and SIGTERM ends the process with status 0
// (in the sanitizer build any sanitizer report makes that status non-zero).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lobby/rpc_args.h"
#include "protocol/protocol.h"
#include "support/process.h"
#include "support/test_client.h"
#include "support/udp.h"
#include "transport/transport.h"

namespace krv::test {
namespace {

using std::chrono::milliseconds;

// Long enough for the sessions that never acknowledge to be dropped by the
// retransmission timeout (about 4 s) while the others still send.
constexpr milliseconds kStorm{5000};
constexpr int kMaxSendsPerSender = 1500;
// Raw sockets pace themselves just under the server's 40 datagrams per
// second and address, so that what they send is actually handled.
constexpr milliseconds kRawSocketGap{28};
// A match type no sender uses, for the check afterwards.
constexpr std::int32_t kCheckMatchType = 424242;

const char* const kLobbyRpcNames[] = {
    "ClientLogin", "PlayerStatus", "PlayerStatusByPlatformID", "JPR", "ClientJoinQueue",
    "ClientLeaveQueue", "LPR", "ClientRejoin", "FavoriteOptionsChanged", "MapPreferencesChanged",
    "DebugEndMatch", "ClientSelectShip", "ClientSelectWeapon", "ClientSelectAvatar",
    "ClientSelectSkin", "ClientSelectWSkin", "ClientSelectASkin", "ClientSelectOp",
    "ClientSelectBoost", "ClientSelectTech", "ClientReady",
};

// One sender's source of randomness, seeded for replay.
class Chaos {
 public:
  explicit Chaos(std::uint32_t seed) : rng_(seed) {}

  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool OneIn(int n) { return Int(1, n) == 1; }
  std::uint8_t Byte() { return static_cast<std::uint8_t>(Int(0, 255)); }
  std::uint16_t Seq() { return static_cast<std::uint16_t>(Int(0, 65535)); }
  Bytes Noise(std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = Byte();
    return out;
  }
  // Mostly short, sometimes a full-size datagram's worth.
  std::size_t Length() {
    if (OneIn(60)) return static_cast<std::size_t>(Int(1000, 60000));
    return static_cast<std::size_t>(Int(0, 48));
  }

  // Well-formed arguments for one of the lobby's RPCs.
  Bytes ValidArgs(const std::string& name) {
    Bytes out;
    if (name == "ClientLogin") return LoginArgs(Int(1, 50));
    if (name == "PlayerStatus") {
      AppendI64(out, Int(0, 1000));
    } else if (name == "PlayerStatusByPlatformID") {
      AppendString(out, "plat");
      AppendI32(out, Int(0, 3));
    } else if (name == "JPR" || name == "ClientJoinQueue") {
      AppendI32(out, Int(0, 3));
    } else if (name == "ClientRejoin") {
      out.push_back(static_cast<std::uint8_t>(Int(0, 1)));
    } else if (name == "FavoriteOptionsChanged") {
      AppendI32(out, Int(-1, 9));
      AppendI32(out, Int(-1, 9));
    } else if (name == "MapPreferencesChanged" || name == "ClientSelectTech") {
      AppendString(out, std::string(static_cast<std::size_t>(Int(0, 20)), 'm'));
    } else if (name == "ClientSelectOp" || name == "ClientSelectBoost") {
      AppendI32(out, Int(-1, 9));
      AppendI32(out, Int(-2, 3));  // slots 0 and 1 exist
    } else if (name.rfind("ClientSelect", 0) == 0) {
      AppendI32(out, Int(-1, 9));
    }
    return out;
  }

  // The lobby's names with whole, cut or random arguments, or random names.
  std::pair<std::string, Bytes> Rpc() {
    if (OneIn(4)) {
      const Bytes name = Noise(static_cast<std::size_t>(Int(0, 30)));
      return {std::string(name.begin(), name.end()), Noise(Length())};
    }
    const std::string name =
        kLobbyRpcNames[Int(0, static_cast<int>(std::size(kLobbyRpcNames)) - 1)];
    Bytes args = ValidArgs(name);
    switch (Int(0, 2)) {
      case 0: break;
      case 1:
        if (!args.empty()) {
          args.resize(static_cast<std::size_t>(Int(0, static_cast<int>(args.size()) - 1)));
        }
        break;
      default: args = Noise(Length()); break;
    }
    return {name, args};
  }

 private:
  std::mt19937 rng_;
};

Bytes EstablishedMessage() { return MakeSystemMsg(kSysEstablished, {}); }

// One message with a random header and sequence number; its length field
// sometimes disagrees with the payload that follows.
void AppendRandomMessage(Chaos& chaos, Bytes& datagram) {
  while (chaos.OneIn(4)) datagram.push_back(0);  // padding
  const Bytes payload = chaos.Noise(static_cast<std::size_t>(chaos.Int(0, 40)));
  Bytes message = MakeDataMsg(static_cast<std::uint8_t>(chaos.Int(0, 7)),
                              static_cast<std::uint8_t>(chaos.Int(0, 31)), chaos.Seq(), payload);
  if (chaos.OneIn(5)) message[3] = chaos.Byte();  // a lying length
  datagram.insert(datagram.end(), message.begin(), message.end());
}

class Storm {
 public:
  explicit Storm(std::uint16_t port) : port_(port), until_(Clock::now() + kStorm) {}

  bool Going(int sends) const { return Clock::now() < until_ && sends < kMaxSendsPerSender; }

  // Random bytes from four sockets taking turns.
  void RandomBytes(std::uint32_t seed) {
    Chaos chaos(seed);
    std::array<UdpSocket, 4> sockets;
    for (int sends = 0; Going(sends); ++sends) {
      UdpSocket& socket = sockets[static_cast<std::size_t>(sends) % sockets.size()];
      socket.SendTo(port_, chaos.Noise(chaos.Length()));
      std::this_thread::sleep_for(kRawSocketGap / static_cast<int>(sockets.size()));
    }
  }

  // Well-framed datagrams of random messages from an established session,
  // which the randomness may end (a Disconnect) and the sender re-opens.
  void RandomFraming(std::uint32_t seed, std::int32_t peer_num) {
    Chaos chaos(seed);
    TestClient client(port_);
    if (!client.Handshake(peer_num)) return;
    for (int sends = 0; Going(sends); ++sends) {
      Bytes datagram;
      const int messages = chaos.Int(1, 4);
      for (int i = 0; i < messages; ++i) AppendRandomMessage(chaos, datagram);
      if (sends % 10 == 0) {
        const Bytes established = EstablishedMessage();
        datagram.insert(datagram.begin(), established.begin(), established.end());
      }
      client.SendRaw(datagram);
    }
  }

  // A logged-in session that calls random and half-right RPCs on reliable
  // and unreliable channels, each channel's numbering kept right.
  void RandomRpcs(std::uint32_t seed, std::int32_t peer_num) {
    Chaos chaos(seed);
    TestClient client(port_);
    if (!client.Handshake(peer_num)) return;
    client.SendRpc("ClientLogin", LoginArgs(chaos.Int(1, 50)));
    for (int sends = 0; Going(sends); ++sends) {
      const auto [name, args] = chaos.Rpc();
      const int pick = chaos.Int(0, 3);
      const auto channel = static_cast<std::uint8_t>(
          pick == 0 ? chaos.Int(0, 15) : pick == 1 ? chaos.Int(16, 31) : kReliableRpcChannel);
      client.SendRpc(name, args, channel);
    }
  }

  // Acknowledgements of messages the server never sent (some of a length
  // that is no multiple of three), and reliable messages behind, far ahead
  // of and inside the receive window, from a logged-in session.
  void BadSequencing(std::uint32_t seed, std::int32_t peer_num) {
    Chaos chaos(seed);
    TestClient client(port_);
    client.set_auto_ack(chaos.OneIn(2));
    if (!client.Handshake(peer_num)) return;
    client.SendRpc("ClientLogin", LoginArgs(chaos.Int(1, 50)));
    for (int sends = 0; Going(sends); ++sends) {
      switch (chaos.Int(0, 3)) {
        case 0: {
          Bytes entries = chaos.Noise(static_cast<std::size_t>(3 * chaos.Int(1, 8)));
          if (chaos.OneIn(4)) entries.push_back(chaos.Byte());
          client.SendRaw(MakeDataMsg(kMsgAck, 0, chaos.Seq(), entries));
          break;
        }
        case 1: {
          const auto channel = static_cast<std::uint8_t>(chaos.Int(16, 31));
          const auto [name, args] = chaos.Rpc();
          const int offset = chaos.OneIn(2) ? chaos.Int(65, 32767) : -chaos.Int(1, 32767);
          client.SendRpcWithSeq(name, args, channel,
                                static_cast<std::uint16_t>(client.NextSeq(channel) + offset));
          break;
        }
        case 2: {
          // Held until the numbering catches up, or never.
          const auto channel = static_cast<std::uint8_t>(chaos.Int(16, 31));
          const auto [name, args] = chaos.Rpc();
          client.SendRpcWithSeq(
              name, args, channel,
              static_cast<std::uint16_t>(client.NextSeq(channel) + chaos.Int(1, 64)));
          break;
        }
        default: {
          const auto [name, args] = chaos.Rpc();
          client.SendRpc(name, args, static_cast<std::uint8_t>(chaos.Int(16, 31)));
          break;
        }
      }
    }
  }

  // Sessions opened, half-opened, broken and dropped again and again: good
  // and bad Connect bodies, pings before and after, logins under uids the
  // other senders use, queue requests, and Disconnect.
  void SessionChurn(std::uint32_t seed, std::int32_t first_peer_num) {
    Chaos chaos(seed);
    TestClient client(port_);
    std::int32_t peer_num = first_peer_num;
    for (int sends = 0; Going(sends); ++sends) {
      switch (chaos.Int(0, 6)) {
        case 0: (void)client.Connect(peer_num++, milliseconds(300)); break;
        case 1: client.Establish(); break;
        case 2: {
          // Another protocol text, or the right one with too few bytes after it.
          const std::string_view text = chaos.OneIn(2) ? "uLinkP2P 1.5" : kProtocolName;
          client.SendSystem(kSysConnect,
                            MakeConnectBody(chaos.Int(-5, 70000), {}, text,
                                            static_cast<std::size_t>(chaos.Int(0, 40))));
          break;
        }
        case 3: client.SendPing(chaos.Noise(static_cast<std::size_t>(chaos.Int(0, 12)))); break;
        case 4: client.SendRpc("ClientLogin", LoginArgs(chaos.Int(1, 50))); break;
        case 5: client.SendRpc("JPR", chaos.ValidArgs("JPR")); break;
        default: client.Disconnect(); break;
      }
    }
  }

  // One socket far past the rate limit: blocked after its first excess,
  // and everything after that ignored.
  void Flood(std::uint32_t seed) {
    Chaos chaos(seed);
    UdpSocket socket;
    for (int sends = 0; Going(sends); ++sends) {
      socket.SendTo(port_, chaos.OneIn(3) ? EstablishedMessage() : chaos.Noise(chaos.Length()));
      if (sends % 50 == 49) std::this_thread::sleep_for(milliseconds(20));
    }
  }

 private:
  const std::uint16_t port_;
  const Clock::time_point until_;
};

TEST(HostileTraffic, ServerStaysUpAndCorrect) {
  const std::uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--no-http", "--port", std::to_string(port), "--match-size", "2",
                            "--bots", "1", "--bot-fill-interval", "0.05", "--selection-timeout",
                            "0.3", "--launch-delay", "0.1", "--rejoin-grace", "0.5"}))
      << server.Log();

  {
    Storm storm(port);
    std::vector<std::function<void()>> senders = {
        [&] { storm.RandomBytes(11); },
        [&] { storm.RandomBytes(12); },
        [&] { storm.RandomFraming(21, 2100); },
        [&] { storm.RandomFraming(22, 2200); },
        [&] { storm.RandomRpcs(31, 3100); },
        [&] { storm.RandomRpcs(32, 3200); },
        [&] { storm.RandomRpcs(33, 3300); },
        [&] { storm.BadSequencing(41, 4100); },
        [&] { storm.BadSequencing(42, 4200); },
        [&] { storm.SessionChurn(51, 5100); },
        [&] { storm.SessionChurn(52, 5200); },
        [&] { storm.Flood(61); },
    };
    std::vector<std::thread> threads;
    for (auto& sender : senders) threads.emplace_back(sender);
    for (auto& thread : threads) thread.join();
  }
  // The end of the log, where a fault or a sanitizer report would be.
  const auto log_tail = [&server] {
    const std::string log = server.Log();
    return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  };
  ASSERT_GT(server.CountInLog("[krvserv] RPC "), 100) << "the storm did not reach the lobby";

  // A newcomer is served as on a quiet day, through a whole match.
  // The waits are generous for a loaded machine: the server still repeats
  // its unacknowledged messages to the senders that went away.
  constexpr milliseconds kWait{10000};
  TestClient fresh(port);
  ASSERT_TRUE(fresh.Handshake(777, kWait)) << log_tail();
  fresh.SendRpc("ClientLogin", LoginArgs(900001));
  const auto party = fresh.WaitRpc("PartySize", kWait);
  ASSERT_TRUE(party) << log_tail();
  EXPECT_EQ(party->ArgBytes(), MakeInt32Args(8));
  ASSERT_TRUE(fresh.WaitRpc("MaintStatusUpdt", kWait));
  fresh.SendRpc("JPR", MakeInt32Args(kCheckMatchType));
  const auto begin = fresh.WaitRpc("BeginMatch", kWait);
  ASSERT_TRUE(begin) << log_tail();
  EXPECT_EQ(begin->ArgBytes(), MakeBeginMatchArgs("Zone-MOBA", "127.0.0.1", 6112, kCheckMatchType));

  const RunResult probe = RunProgram(KRVPROBE_BINARY, {"--port", std::to_string(port)});
  EXPECT_EQ(probe.status, 0) << probe.out << probe.err;

  EXPECT_EQ(server.Stop(SIGTERM), 0) << log_tail();
  EXPECT_EQ(server.CountInLog("Sanitizer"), 0);
  EXPECT_EQ(server.CountInLog("runtime error"), 0);
}

}  // namespace
}  // namespace krv::test
