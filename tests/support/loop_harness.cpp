#include "support/loop_harness.h"

#include "log/log_budget.h"
#include "main/intake.h"
#include "support/test_client.h"

namespace krv::test {

Bytes PlayerStatusRequests(std::uint16_t count) {
  Bytes requests;
  for (std::uint16_t seq = 1; seq <= count; ++seq) {
    Bytes uid;
    AppendI64(uid, seq);
    const Bytes request = MakeDataMsg(kMsgData, 17, seq, MakeRpc("PlayerStatus", uid));
    requests.insert(requests.end(), request.begin(), request.end());
  }
  return requests;
}

LoopHarness::LoopHarness() {
  ctx.sink = &sink;
  // Each harness is a server of its own: no budget spent by another.
  ResetLogBudgets();
  for (std::size_t i = 0; i < server.identity.size(); ++i) {
    server.identity[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
}

// Defaulted here because ScriptedClient is still incomplete where the header defines LoopHarness,
// and destroying `clients_` needs the full type.
LoopHarness::~LoopHarness() = default;

void LoopHarness::Receive(const sockaddr_in& from, const Bytes& datagram) {
  IntakeDatagram(ctx, server, nullptr, from, datagram.data(), datagram.size(), now);
}

void LoopHarness::Turn(double advance) {
  now += advance;
  RunTurnTimers(ctx, now);
}

ScriptedClient& LoopHarness::AddClient(std::uint16_t port, std::uint8_t host) {
  // Held by pointer so that references returned earlier stay valid when the vector grows.
  clients_.push_back(std::make_unique<ScriptedClient>(*this, LoopbackAddress(port, host)));
  return *clients_.back();
}

void ScriptedClient::Connect(std::int32_t peer_num) {
  std::array<std::uint8_t, 16> identity{};
  for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<std::uint8_t>(i);
  // Only the low 16 bits count: peer number 65537 (0x10001) starts at 1.
  next_seq_ = static_cast<std::uint16_t>(static_cast<std::uint32_t>(peer_num) & 0xffff);
  loop_.Receive(addr_, MakeSystemMsg(kSysConnect, MakeConnectBody(peer_num, identity)));
}

void ScriptedClient::Establish() { loop_.Receive(addr_, MakeSystemMsg(kSysEstablished, {})); }

std::uint16_t ScriptedClient::SendRpc(std::string_view name, const Bytes& args) {
  const std::uint16_t seq = next_seq_++;
  loop_.Receive(addr_, MakeDataMsg(kMsgData, kReliableRpcChannel, seq, MakeRpc(name, args)));
  return seq;
}

void ScriptedClient::AckAll() {
  const std::vector<Bytes> got = Received();
  Bytes acks;
  // The index persists between calls and counts from the start of the record, so taking or
  // clearing the sink's datagrams in between would make it skip new ones.
  for (; acked_through_ < got.size(); ++acked_through_) {
    const Bytes& datagram = got[acked_through_];
    SplitDatagram(datagram.data(), datagram.size(), [&](const Msg& msg) {
      // Messages on channels below 16 get no acknowledgement.
      if (msg.type != kMsgData || msg.channel < 16) return;
      const Bytes ack = MakeAck(next_ack_seq_++, msg.channel, msg.seq);
      acks.insert(acks.end(), ack.begin(), ack.end());
    });
  }
  if (!acks.empty()) loop_.Receive(addr_, acks);
}

}  // namespace krv::test
