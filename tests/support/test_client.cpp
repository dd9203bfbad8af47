#include "support/test_client.h"

#include <cstring>

namespace krv::test {

namespace {

// Keeps below the server's 40 datagrams per second and peer.
constexpr std::size_t kMaxDatagramsPerSecond = 30;
// Acknowledgement entries gathered into one datagram at most.
constexpr std::size_t kMaxAckEntries = 300;
// Also bounds how long an idle receive thread takes to notice stop_.
constexpr milliseconds kReceivePoll{10};

constexpr std::array<std::uint8_t, 16> kDefaultIdentity{0, 1, 2,  3,  4,  5,  6,  7,
                                                        8, 9, 10, 11, 12, 13, 14, 15};

// Layout: identity at 0, number at 16, identity at 20, number at 36, then three doubles at 40, 48
// and 56, which ends at 64. The size check comes first because the fixed offsets below rely on it.
std::optional<ConnectReply> DecodeConnectReply(const Bytes& body) {
  if (body.size() != 64) return std::nullopt;
  ConnectReply reply;
  reply.body = body;
  std::memcpy(reply.server_identity.data(), body.data(), 16);
  reply.server_peer_num = LoadI32(body.data() + 16);
  std::memcpy(reply.identity.data(), body.data() + 20, 16);
  reply.peer_num = LoadI32(body.data() + 36);
  for (std::size_t i = 0; i < 3; ++i) std::memcpy(&reply.times[i], body.data() + 40 + 8 * i, 8);
  return reply;
}

// Bounded wait on the condition variable for `pick` to find something.
template <typename Pick>
auto WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
             milliseconds timeout, Pick&& pick) -> decltype(pick()) {
  // The deadline is fixed once, so wakeups for unrelated messages do not extend the wait. The
  // caller must already hold `lock`; pick runs under it, and may therefore change the logs.
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (auto found = pick()) return found;
    // The last pick after a timeout catches a message that arrived just as time ran out; otherwise
    // its empty or false result is the answer.
    if (cv.wait_until(lock, deadline) == std::cv_status::timeout) return pick();
  }
}

}  // namespace

std::vector<std::pair<std::string, Bytes>> LoadoutAndReadyRpcs() {
  Bytes ship, weapon, avatar, op;
  AppendI32(ship, 3);
  AppendI32(weapon, 2);
  AppendI32(avatar, 1);
  AppendI32(op, 7);
  AppendI32(op, 1);
  return {{"ClientSelectShip", ship},
          {"ClientSelectWeapon", weapon},
          {"ClientSelectAvatar", avatar},
          {"ClientSelectOp", op},
          {"ClientReady", {}}};
}

void ChooseLoadoutAndReady(TestClient& client) {
  for (const auto& [name, args] : LoadoutAndReadyRpcs()) client.SendRpc(name, args);
}

Bytes LoginArgs(std::int64_t uid, bool complete) {
  Bytes out;
  AppendI64(out, uid);
  AppendString(out, "ticket");
  AppendI64(out, 0);
  AppendI32(out, 0);
  if (complete) AppendI32(out, 0);
  return out;
}

Bytes MakeConnectBody(std::int32_t peer_num, const std::array<std::uint8_t, 16>& identity,
                      std::string_view protocol, std::size_t trailing) {
  Bytes body;
  AppendString(body, protocol);
  Bytes rest;
  AppendBytes(rest, identity.data(), identity.size());
  AppendI32(rest, peer_num);
  // Identity and number fill 20 bytes, and this adds 8 zeros. The next resize then cuts or
  // extends: 20 drops the zeros, 28 changes nothing, 30 appends two 0xee bytes.
  rest.resize(28, 0);
  rest.resize(trailing, 0xee);
  body.insert(body.end(), rest.begin(), rest.end());
  return body;
}

TestClient::TestClient(std::uint16_t server_port, std::uint32_t source)
    : server_port_(server_port), socket_(source), receiver_([this] { ReceiveLoop(); }) {}

// The join must finish before the members are destroyed, since the loop still uses them. It can
// take longer than one poll when the thread is sleeping in the pacer.
TestClient::~TestClient() {
  stop_ = true;
  receiver_.join();
}

// ---- sending

void TestClient::set_auto_ack(bool on) {
  // May block for about a second if the receive thread holds this lock while the pacer delays its
  // acknowledgement.
  std::lock_guard<std::mutex> acking(ack_mutex_);
  auto_ack_ = on;
}

// Sliding window over send times. With 30 sends at 0 ms, a 31st at 200 ms sleeps until 1001 ms.
// pace_mutex_ stays held during the sleep, so other senders queue behind it and cannot overfill
// the window.
void TestClient::PacedSend(const Bytes& datagram) {
  std::lock_guard<std::mutex> pace(pace_mutex_);
  while (!sent_at_.empty() && Clock::now() - sent_at_.front() >= std::chrono::seconds(1)) {
    sent_at_.pop_front();
  }
  if (sent_at_.size() >= kMaxDatagramsPerSecond) {
    std::this_thread::sleep_until(sent_at_.front() + std::chrono::seconds(1) + milliseconds(1));
    sent_at_.pop_front();
  }
  socket_.SendTo(server_port_, datagram);
  sent_at_.push_back(Clock::now());
}

void TestClient::SendRaw(const Bytes& datagram) { PacedSend(datagram); }

void TestClient::SendSystem(std::uint8_t id, const Bytes& body) {
  PacedSend(MakeSystemMsg(id, body));
}

// Clearing receive_ makes each channel expect 1 again and discards held messages. The logs and
// their consumed flags stay, so earlier messages remain visible.
void TestClient::ResetNumberingLocked(std::int32_t peer_num) {
  peer_num_ = peer_num;
  next_send_seq_.clear();
  // Keeps the low 16 bits: 7 starts at 7, 65543 also at 7, and -1 at 65535.
  next_send_seq_[17] = static_cast<std::uint16_t>(static_cast<std::uint32_t>(peer_num) & 0xffff);
  receive_.clear();
  next_ack_seq_ = 0;
}

std::optional<ConnectReply> TestClient::Connect(std::int32_t peer_num, milliseconds timeout) {
  return Connect(peer_num, kDefaultIdentity, timeout);
}

std::optional<ConnectReply> TestClient::Connect(std::int32_t peer_num,
                                                const std::array<std::uint8_t, 16>& identity,
                                                milliseconds timeout) {
  {
    // Reset before sending, so that the server's first numbered message meets a fresh receive
    // side. The lock ends before the send because the pacer may sleep and the receive thread needs
    // mutex_.
    std::lock_guard<std::mutex> lock(mutex_);
    ResetNumberingLocked(peer_num);
  }
  SendSystem(kSysConnect, MakeConnectBody(peer_num, identity));
  const auto reply = WaitSystem(kSysConnectReply, timeout);
  if (!reply) return std::nullopt;
  return DecodeConnectReply(reply->body);
}

void TestClient::Establish() { SendSystem(kSysEstablished, {}); }

bool TestClient::Handshake(std::int32_t peer_num, milliseconds timeout) {
  if (!Connect(peer_num, timeout)) return false;
  Establish();
  return WaitRpc("VersionCheck", timeout).has_value();
}

void TestClient::Disconnect() { SendSystem(kSysDisconnect, {}); }

void TestClient::SendPing(const Bytes& body) { SendSystem(kSysPing, body); }

bool TestClient::Ping(milliseconds timeout) {
  Bytes body;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The counter gives each ping a different body, so a late pong from an earlier ping is not
    // taken for this one.
    AppendI64(body, static_cast<std::int64_t>(++ping_counter_ + 0x5a5a000000000000ull));
  }
  SendPing(body);
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    const auto pong = WaitSystem(kSysPong, left);
    if (!pong) return false;
    // A pong with another body has been consumed by now and is dropped; the loop goes on with the
    // time left.
    if (pong->body == body) return true;
  }
  return false;
}

std::uint16_t TestClient::SendRpc(std::string_view name, const Bytes& args, std::uint8_t channel) {
  return SendPayload(MakeRpc(name, args), channel);
}

std::uint16_t TestClient::SendPayload(const Bytes& payload, std::uint8_t channel) {
  std::uint16_t seq = 0;
  if (channel >= 16) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A channel's first use starts at 1 unless a reset has seeded it, as for 17. The number wraps
    // from 65535 to 0.
    auto [it, fresh] = next_send_seq_.try_emplace(channel, 1);
    (void)fresh;
    seq = it->second;
    it->second = static_cast<std::uint16_t>(it->second + 1);
  }
  SendData(channel, seq, payload);
  return seq;
}

void TestClient::SendRpcWithSeq(std::string_view name, const Bytes& args, std::uint8_t channel,
                                std::uint16_t seq) {
  SendData(channel, seq, MakeRpc(name, args));
}

void TestClient::SendData(std::uint8_t channel, std::uint16_t seq, const Bytes& payload) {
  const Bytes datagram = MakeDataMsg(kMsgData, channel, seq, payload);
  PacedSend(datagram);
  // The copy has the same sequence number and takes its own place in the pacer's window.
  if (duplicate_sends_) PacedSend(datagram);
}

std::uint16_t TestClient::NextSeq(std::uint8_t channel) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = next_send_seq_.find(channel);
  return it == next_send_seq_.end() ? 1 : it->second;
}

std::int32_t TestClient::peer_num() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peer_num_;
}

// ---- receiving

void TestClient::ReceiveLoop() {
  while (!stop_) {
    // Waits with no lock held, so test threads can read the logs and send meanwhile.
    auto datagram = socket_.Receive(kReceivePoll);
    if (!datagram) continue;
    // A test that has seen a message and then turns acknowledgements off
    // waits here until the message's acknowledgement has gone: otherwise
    // the server would rightly repeat a message the test counts as settled.
    std::lock_guard<std::mutex> acking(ack_mutex_);
    std::vector<std::uint8_t> acks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Take whatever else is already queued so that one acknowledgement
      // datagram covers a burst.
      while (datagram) {
        HandleDatagramLocked(*datagram, acks);
        // Each entry is 3 bytes, so 300 entries stop the burst at 900. The check precedes the next
        // Receive, so no datagram is taken off the socket and then left unhandled.
        if (acks.size() >= 3 * kMaxAckEntries) break;
        datagram = socket_.Receive(milliseconds(0));
      }
    }
    // Waiters may wake before the acknowledgement below is sent; only ack_mutex_ makes
    // set_auto_ack wait for it.
    changed_.notify_all();
    if (!acks.empty() && auto_ack_) {
      std::uint16_t ack_seq = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Acknowledgement datagrams have their own counter, from 0. mutex_ is released again
        // before the paced send.
        ack_seq = next_ack_seq_++;
      }
      PacedSend(MakeDataMsg(kMsgAck, 0, ack_seq, acks));
    }
  }
}

void TestClient::HandleDatagramLocked(const Bytes& datagram, std::vector<std::uint8_t>& acks) {
  // Logged before parsing, so copies and malformed datagrams count too. Each return in the lambda
  // ends one message, not the whole datagram.
  datagrams_.push_back(RawDatagram{Clock::now(), datagram});
  SplitDatagram(datagram.data(), datagram.size(), [&](const Msg& msg) {
    const Bytes payload(msg.data, msg.data + msg.len);
    switch (msg.type) {
      case kMsgSystem:
        if (payload.empty()) return;
        systems_.push_back(ReceivedSystem{payload[0], Bytes(payload.begin() + 1, payload.end())});
        system_consumed_.push_back(false);
        // The server has ended the session: its numbering starts over.
        if (payload[0] == kSysDisconnect) ResetNumberingLocked(peer_num_);
        return;
      case kMsgAck:
        // An entry is a channel byte and a little-endian number: 17, 2, 1 means channel 17,
        // sequence 258. An incomplete entry at the end is ignored.
        for (std::size_t i = 0; i + 3 <= payload.size(); i += 3) {
          acks_.emplace_back(payload[i],
                             static_cast<std::uint16_t>(payload[i + 1] | (payload[i + 2] << 8)));
        }
        return;
      case kMsgData:
        // Unreliable channels are delivered on arrival, with no acknowledgement, ordering or
        // removal of copies.
        if (msg.channel < 16) {
          DeliverLocked(msg.channel, msg.seq, payload);
          return;
        }
        // Copies are acknowledged as well, because a repeat can mean the earlier acknowledgement
        // was lost.
        acks.push_back(msg.channel);
        AppendU16(acks, msg.seq);
        {
          ChannelReceive& state = receive_[msg.channel];
          // The 16-bit distance from expected sorts messages across the wrap. With 65535 expected,
          // 1 is at distance 2 and is held, while 65534 is at distance 65535 and is dropped.
          if (msg.seq == state.expected) {
            DeliverLocked(msg.channel, msg.seq, payload);
            ++state.expected;
            // Releases what the gap was blocking: with 4 and 5 held, the arrival of 3 delivers 3,
            // 4 and 5 and leaves 6 expected.
            for (auto held = state.held.find(state.expected); held != state.held.end();
                 held = state.held.find(state.expected)) {
              DeliverLocked(msg.channel, held->first, std::move(held->second));
              state.held.erase(held);
              ++state.expected;
            }
          } else if (static_cast<std::uint16_t>(msg.seq - state.expected) < 0x8000) {
            state.held.try_emplace(msg.seq, payload);  // early: wait for the gap
          }
          // Anything else is a copy of a message already delivered.
        }
        return;
      default:
        return;
    }
  });
}

void TestClient::DeliverLocked(std::uint8_t channel, std::uint16_t seq, Bytes payload) {
  R reader;
  ReceivedRpc rpc;
  // An undecodable payload is still logged, with an empty name, so WaitAnyRpc and Received show
  // it.
  if (!DecodeRpcName(payload.data(), payload.size(), rpc.name, reader)) rpc.name.clear();
  rpc.channel = channel;
  rpc.seq = seq;
  // A failed reader puts the arguments at the end, so ArgBytes is empty. This must precede the
  // move, which gives up the payload's size.
  rpc.args_at = reader.failed ? payload.size() : reader.pos;
  rpc.payload = std::move(payload);
  rpcs_.push_back(std::move(rpc));
  // Grows in step with rpcs_; the waits index both with the same position.
  rpc_consumed_.push_back(false);
}

std::optional<ReceivedRpc> TestClient::WaitRpc(std::string_view name, milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return WaitFor(lock, changed_, timeout, [&]() -> std::optional<ReceivedRpc> {
    for (std::size_t i = 0; i < rpcs_.size(); ++i) {
      // The oldest match wins and other names stay unconsumed, so a test may wait for names in a
      // different order from their arrival.
      if (!rpc_consumed_[i] && rpcs_[i].name == name) {
        rpc_consumed_[i] = true;
        // Returns a copy, since the receive thread may reallocate rpcs_ once the lock is released.
        return rpcs_[i];
      }
    }
    return std::nullopt;
  });
}

std::optional<ReceivedRpc> TestClient::WaitAnyRpc(milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return WaitFor(lock, changed_, timeout, [&]() -> std::optional<ReceivedRpc> {
    for (std::size_t i = 0; i < rpcs_.size(); ++i) {
      if (!rpc_consumed_[i]) {
        rpc_consumed_[i] = true;
        return rpcs_[i];
      }
    }
    return std::nullopt;
  });
}

std::optional<ReceivedSystem> TestClient::WaitSystem(std::uint8_t id, milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return WaitFor(lock, changed_, timeout, [&]() -> std::optional<ReceivedSystem> {
    for (std::size_t i = 0; i < systems_.size(); ++i) {
      if (!system_consumed_[i] && systems_[i].id == id) {
        system_consumed_[i] = true;
        return systems_[i];
      }
    }
    return std::nullopt;
  });
}

// Acknowledgements are not consumed: one that arrived before the call counts, and asking again
// succeeds at once.
bool TestClient::WaitAck(std::uint8_t channel, std::uint16_t seq, milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return WaitFor(lock, changed_, timeout, [&] {
    for (const auto& ack : acks_) {
      if (ack.first == channel && ack.second == seq) return true;
    }
    return false;
  });
}

// Counts from construction; to wait for one more, pass Datagrams().size() + 1.
bool TestClient::WaitDatagrams(std::size_t count, milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return WaitFor(lock, changed_, timeout, [&] { return datagrams_.size() >= count; });
}

std::vector<ReceivedRpc> TestClient::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rpcs_;
}

std::vector<std::string> TestClient::ReceivedNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const ReceivedRpc& rpc : rpcs_) names.push_back(rpc.name);
  return names;
}

// Consumed calls count too, so a wait does not lower the result.
int TestClient::CountRpc(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  for (const ReceivedRpc& rpc : rpcs_) count += rpc.name == name ? 1 : 0;
  return count;
}

std::vector<RawDatagram> TestClient::Datagrams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return datagrams_;
}

std::vector<std::pair<std::uint8_t, std::uint16_t>> TestClient::AcksReceived() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return acks_;
}

}  // namespace krv::test
