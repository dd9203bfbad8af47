#include "krvload/load_peer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "client/client_protocol.h"
#include "lobby/rpc_reader.h"
#include "transport/transport.h"

namespace krv::load {

namespace {

// Repetitions back off, doubling from the first delay up to the cap, so
// that a loaded server is not buried under copies of what it has not yet
// had time to answer.
constexpr double kHandshakeRetry = 1.0;  // Connect or ConnectionEstablished
constexpr int kHandshakeSends = 10;
constexpr double kRpcRetry = 0.5;  // the protocol's own interval
constexpr double kRetryCap = 4.0;
constexpr double kRpcGiveUp = 30.0;  // seconds after the first send
// Acknowledgements wait at most this long to be gathered into one message,
// well inside the server's 0.5 s before it repeats.
constexpr double kAckInterval = 0.05;
constexpr std::size_t kMaxAckEntriesPerMessage = 300;
// What one datagram gathers: acknowledgements and due RPCs.
constexpr std::size_t kDatagramBudget = 1200;

double RetryDelay(double first, int sends) {
  double delay = first;
  for (int i = 1; i < sends && delay < kRetryCap; ++i) delay *= 2;
  return delay < kRetryCap ? delay : kRetryCap;
}

std::int32_t ArgI32(const Bytes& payload, std::size_t at) {
  return at + 4 <= payload.size() ? LoadI32(payload.data() + at) : INT32_MIN;
}

// A Disconnect body (the reason as a varint length and the text), quoted
// and with anything unprintable replaced, for a report line.
std::string DisconnectReason(const std::uint8_t* data, std::size_t len) {
  R reader(data, len);
  std::string text = reader.lstr();
  if (reader.failed) text.assign(reinterpret_cast<const char*>(data), len);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  }
  return "\"" + text + "\"";
}

}  // namespace

const char* const kRpcKindNames[kRpcKinds] = {"ClientLogin",        "JPR",
                                              "ClientSelectShip",   "ClientSelectWeapon",
                                              "ClientSelectAvatar", "ClientReady"};

const char* StepName(Stage stage) {
  switch (stage) {
    case Stage::NotStarted: return "start";
    case Stage::Connecting: return "Connect";
    case Stage::Greeting: return "VersionCheck";
    case Stage::Established: return "established";
    case Stage::LoggingIn: return "login";
    case Stage::Queuing: return "AddToQueue";
    case Stage::WaitingForRoom: return "EnterRoom";
    case Stage::Selecting: return "BeginMatch";
    case Stage::InMatch: return "match";
    case Stage::Failed: return "failed";
  }
  return "?";
}

LoadPeer::LoadPeer(const PeerSetup& setup) : setup_(setup) {
  next_send_seq_ = static_cast<std::uint16_t>(static_cast<std::uint32_t>(setup.peer_num) & 0xffff);
}

// ---- sending

bool LoadPeer::TakeToken(double now) {
  tokens_ += (now - tokens_at_) * setup_.send_rate;
  if (tokens_ > setup_.send_depth) tokens_ = setup_.send_depth;
  tokens_at_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

void LoadPeer::Send(const Bytes& datagram, DatagramOut& out) {
  out.Send(datagram.data(), datagram.size());
}

void LoadPeer::SendRpc(const char* name, const Bytes& args, int kind) {
  Outgoing message;
  message.seq = next_send_seq_++;
  message.kind = static_cast<std::int8_t>(kind);
  message.name = name;
  message.bytes = MakeDataMsg(kMsgData, kReliableRpcChannel, message.seq, MakeRpc(name, args));
  outgoing_.push_back(std::move(message));
}

void LoadPeer::FlushData(double now, DatagramOut& out, PeerTally& tally) {
  bool rpc_due = false;
  for (const Outgoing& message : outgoing_) {
    if (message.attempts > 0 && now - message.first_sent >= kRpcGiveUp) {
      Fail("no acknowledgement for " + message.name + " within " +
               std::to_string(static_cast<int>(kRpcGiveUp)) + " s",
           tally);
      return;
    }
    rpc_due = rpc_due || message.attempts == 0 ||
              now - message.last_sent >= RetryDelay(kRpcRetry, message.attempts);
  }
  const bool ack_due = !ack_entries_.empty() &&
                       (rpc_due || now - last_ack_at_ >= kAckInterval ||
                        ack_entries_.size() >= 3 * kMaxAckEntriesPerMessage);
  if ((!rpc_due && !ack_due) || !TakeToken(now)) return;

  Bytes datagram;
  if (!ack_entries_.empty()) {
    const std::size_t take = std::min(ack_entries_.size(), 3 * kMaxAckEntriesPerMessage);
    const Bytes entries(ack_entries_.begin(), ack_entries_.begin() + static_cast<long>(take));
    ack_entries_.erase(ack_entries_.begin(), ack_entries_.begin() + static_cast<long>(take));
    datagram = MakeDataMsg(kMsgAck, 0, next_ack_seq_++, entries);
    last_ack_at_ = now;
  }
  for (Outgoing& message : outgoing_) {
    if (message.attempts > 0 && now - message.last_sent < RetryDelay(kRpcRetry, message.attempts)) {
      continue;
    }
    if (!datagram.empty() && datagram.size() + message.bytes.size() > kDatagramBudget) break;
    datagram.insert(datagram.end(), message.bytes.begin(), message.bytes.end());
    if (message.attempts == 0) {
      message.first_sent = now;
      if (message.kind >= 0) asked_at_[message.kind] = now;
    }
    ++message.attempts;
    message.last_sent = now;
  }
  Send(datagram, out);
}

void LoadPeer::Start(double now, DatagramOut& out, PeerTally& tally) {
  if (started()) return;
  tokens_ = setup_.send_depth;
  tokens_at_ = now;
  if (tally.first_connect_at == 0 || now < tally.first_connect_at) tally.first_connect_at = now;
  if (setup_.echo_target) {
    Reach(Stage::Established, now, tally);
    return;
  }
  stage_ = Stage::Connecting;
  handshake_due_ = true;
  Update(now, out, tally);
}

void LoadPeer::Update(double now, DatagramOut& out, PeerTally& tally) {
  if (disconnected_ || stage_ == Stage::NotStarted) return;
  if (stage_ == Stage::Failed) {
    // A failed peer only says goodbye, so that the server keeps nothing.
    if (disconnect_pending_ && TakeToken(now)) {
      if (!setup_.echo_target) Send(MakeSystemMsg(kSysDisconnect, {}), out);
      disconnect_pending_ = false;
      disconnected_ = true;
    }
    return;
  }
  if (handshaking()) {
    if (!handshake_due_ &&
        now - handshake_sent_at_ >= RetryDelay(kHandshakeRetry, handshake_sends_)) {
      if (handshake_sends_ >= kHandshakeSends) {
        Fail(std::string("no ") + (stage_ == Stage::Connecting ? "Connect reply" : "VersionCheck") +
                 " after " + std::to_string(kHandshakeSends) + " sends",
             tally);
        return;
      }
      handshake_due_ = true;
    }
    if (handshake_due_ && TakeToken(now)) {
      if (stage_ == Stage::Connecting) {
        std::uint8_t identity[16];
        std::memcpy(identity, setup_.identity.data(), sizeof identity);
        Send(client::MakeConnectRequest(identity, setup_.peer_num), out);
      } else {
        Send(MakeSystemMsg(kSysEstablished, {}), out);
      }
      handshake_due_ = false;
      handshake_sent_at_ = now;
      ++handshake_sends_;
    }
  }
  FlushData(now, out, tally);
  if (stage_ == Stage::Failed) return;
  if (disconnect_pending_ && ack_entries_.empty() && TakeToken(now)) {
    if (!setup_.echo_target) Send(MakeSystemMsg(kSysDisconnect, {}), out);
    disconnect_pending_ = false;
    disconnected_ = true;
  }
}

bool LoadPeer::SendPing(double now, DatagramOut& out, PeerTally& tally) {
  if (stage_ != Stage::Established || disconnected_ || disconnect_pending_) return false;
  if (!TakeToken(now)) {
    if (now >= tally.window_start && now < tally.window_end) ++tally.pings_paced;
    return false;
  }
  // 07 00 00 09 64, then the send time as the 8 bytes the pong echoes.
  std::uint8_t ping[13] = {static_cast<std::uint8_t>(kMsgSystem), 0, 0, 9, kSysPing};
  std::memcpy(ping + 5, &now, sizeof now);
  out.Send(ping, sizeof ping);
  if (now >= tally.window_start && now < tally.window_end) ++tally.pings_sent;
  return true;
}

void LoadPeer::BeginDisconnect() {
  if (started() && !disconnected_) disconnect_pending_ = true;
}

void LoadPeer::Expire(Stage goal, double seconds, PeerTally& tally) {
  if (stage_ == Stage::Failed || stage_ == Stage::NotStarted) {
    if (stage_ == Stage::NotStarted) {
      failed_at_ = Stage::Connecting;
      Fail("not started within " + std::to_string(static_cast<int>(seconds)) + " s", tally);
      disconnect_pending_ = false;
      disconnected_ = true;  // the server never heard of it
    }
    return;
  }
  if (static_cast<int>(stage_) >= static_cast<int>(goal)) return;
  char text[96];
  std::snprintf(text, sizeof text, "no %s within %.1f s",
                stage_ == Stage::Connecting ? "Connect reply" : StepName(stage_), seconds);
  Fail(text, tally);
}

// ---- receiving

void LoadPeer::Input(const std::uint8_t* data, std::size_t len, double now, PeerTally& tally) {
  if (disconnected_ || stage_ == Stage::NotStarted || stage_ == Stage::Failed) return;
  SplitDatagram(data, len, [&](const Msg& msg) {
    if (stage_ != Stage::Failed) OnMessage(msg, now, tally);
  });
}

void LoadPeer::OnMessage(const Msg& msg, double now, PeerTally& tally) {
  if (msg.type == kMsgSystem) {
    if (msg.len < 1) return;
    const std::uint8_t id = msg.data[0];
    if (id == kSysPong || (setup_.echo_target && id == kSysPing)) {
      if (msg.len >= 9) OnPong(msg.data + 1, now, tally);
    } else if (id == kSysConnectReply) {
      if (stage_ == Stage::Connecting && msg.len == client::kConnectReplyLength) {
        stage_ = Stage::Greeting;
        handshake_sends_ = 0;
        handshake_due_ = true;
      }
    } else if (id == kSysDisconnect && !setup_.echo_target) {
      tally.disconnects_received.fetch_add(1, std::memory_order_relaxed);
      Fail("Disconnect " + DisconnectReason(msg.data + 1, msg.len - 1) + " from the server", tally);
      disconnected_ = true;  // the server has forgotten this peer already
    }
    return;
  }
  if (msg.type == kMsgAck) {
    for (std::uint32_t i = 0; i + 3 <= msg.len; i += 3) {
      const std::uint8_t channel = msg.data[i];
      const auto seq = static_cast<std::uint16_t>(msg.data[i + 1] | (msg.data[i + 2] << 8));
      if (channel != kReliableRpcChannel) continue;
      for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
        if (it->seq == seq && it->attempts > 0) {
          outgoing_.erase(it);
          break;
        }
      }
    }
    return;
  }
  if (msg.type != kMsgData || msg.channel < 16) return;
  // Every reliable message is acknowledged, copies and early ones included.
  ack_entries_.push_back(msg.channel);
  AppendU16(ack_entries_, msg.seq);
  Incoming& in = incoming_[msg.channel];
  const auto distance = static_cast<std::int16_t>(static_cast<std::uint16_t>(msg.seq - in.expected));
  if (distance < 0) return;  // a copy of one already released
  if (distance > 0) {
    in.held.try_emplace(msg.seq, Bytes(msg.data, msg.data + msg.len));
    return;
  }
  OnRpc(Bytes(msg.data, msg.data + msg.len), now, tally);
  ++in.expected;
  for (auto held = in.held.find(in.expected); held != in.held.end() && stage_ != Stage::Failed;
       held = in.held.find(in.expected)) {
    const Bytes payload = std::move(held->second);
    in.held.erase(held);
    ++in.expected;
    OnRpc(payload, now, tally);
  }
}

void LoadPeer::OnPong(const std::uint8_t* token, double now, PeerTally& tally) {
  double sent = 0;
  std::memcpy(&sent, token, sizeof sent);
  if (!std::isfinite(sent) || sent > now || sent < tally.window_start - 3600) {
    ++tally.pongs_foreign;
    return;
  }
  if (now >= tally.window_start && now < tally.window_end) ++tally.pongs_in_window;
  if (sent >= tally.window_start && sent < tally.window_end) {
    ++tally.pongs_answered;
    tally.ping_rtt.Add(now - sent);
  }
}

void LoadPeer::Answered(int kind, double now, PeerTally& tally) {
  if (asked_at_[kind] > 0) {
    tally.rpc_rtt[kind].Add(now - asked_at_[kind]);
    asked_at_[kind] = 0;
  }
}

void LoadPeer::Reach(Stage stage, double now, PeerTally& tally) {
  stage_ = stage;
  if (stage == Stage::Established && !reached_established_) {
    reached_established_ = true;
    tally.established.fetch_add(1, std::memory_order_relaxed);
  }
  if (stage == Stage::InMatch && !reached_match_) {
    reached_match_ = true;
    if (now > tally.last_match_at) tally.last_match_at = now;
    tally.in_match.fetch_add(1, std::memory_order_relaxed);
  }
}

void LoadPeer::Fail(const std::string& reason, PeerTally& tally) {
  if (stage_ == Stage::Failed) return;
  if (failed_at_ == Stage::NotStarted) failed_at_ = stage_;
  stage_ = Stage::Failed;
  failure_ = reason;
  outgoing_.clear();
  ack_entries_.clear();
  disconnect_pending_ = true;
  tally.failed.fetch_add(1, std::memory_order_relaxed);
  if (!reached_established_) tally.failed_unestablished.fetch_add(1, std::memory_order_relaxed);
  if (!reached_match_) tally.failed_unmatched.fetch_add(1, std::memory_order_relaxed);
}

void LoadPeer::OnRpc(const Bytes& payload, double now, PeerTally& tally) {
  std::string name;
  R reader;
  if (!DecodeRpcName(payload.data(), payload.size(), name, reader)) return;
  const std::size_t args = reader.pos;
  if (name == "VersionCheck") {
    if (stage_ != Stage::Greeting) return;
    Reach(Stage::Established, now, tally);
    Bytes login;
    AppendI64(login, setup_.uid);
    AppendString(login, "krvload");
    AppendI64(login, 0);
    AppendI32(login, 0);
    AppendI32(login, 0);
    SendRpc("ClientLogin", login, kLoginRpc);
    if (setup_.script == Script::Match) {
      stage_ = Stage::LoggingIn;
    } else {
      hold_login_pending_ = true;
    }
    return;
  }
  if (setup_.script != Script::Match) {
    if (name == "MaintStatusUpdt") hold_login_pending_ = false;
    return;
  }
  if (name == "PartySize") {
    Answered(kLoginRpc, now, tally);
  } else if (name == "MaintStatusUpdt" && stage_ == Stage::LoggingIn) {
    Bytes type;
    AppendI32(type, setup_.match_type);
    SendRpc("JPR", type, kQueueRpc);
    stage_ = Stage::Queuing;
  } else if (name == "AddToQueue") {
    Answered(kQueueRpc, now, tally);
    if (stage_ == Stage::Queuing) stage_ = Stage::WaitingForRoom;
  } else if (name == "EnterRoom" &&
             (stage_ == Stage::Queuing || stage_ == Stage::WaitingForRoom)) {
    client_id_ = ArgI32(payload, args);
    const int i = setup_.index;
    const struct {
      const char* rpc;
      std::int32_t value;
      RpcKind kind;
    } choices[] = {{"ClientSelectShip", 1 + i % 5, kShipRpc},
                   {"ClientSelectWeapon", 1 + i % 3, kWeaponRpc},
                   {"ClientSelectAvatar", i % 4, kAvatarRpc}};
    for (const auto& choice : choices) {
      Bytes value;
      AppendI32(value, choice.value);
      SendRpc(choice.rpc, value, choice.kind);
    }
    SendRpc("ClientReady", {}, kReadyRpc);
    stage_ = Stage::Selecting;
  } else if (name == "SelectShip" || name == "SelectWeapon" || name == "SelectAvatar") {
    if (ArgI32(payload, args) != client_id_) return;
    Answered(name == "SelectShip" ? kShipRpc : name == "SelectWeapon" ? kWeaponRpc : kAvatarRpc,
             now, tally);
  } else if (name == "Ready") {
    if (ArgI32(payload, args) == client_id_ && args + 5 <= payload.size() &&
        payload[args + 4] == 1) {
      Answered(kReadyRpc, now, tally);
    }
  } else if (name == "ReadyFail" && stage_ == Stage::Selecting) {
    Fail("ReadyFail after choosing ship, weapon and avatar", tally);
  } else if (name == "ExistingMatch") {
    Fail("ExistingMatch offered to a fresh user id", tally);
  } else if ((name == "BeginMatch" || name == "BeginOfflineBotMatch") &&
             stage_ == Stage::Selecting) {
    Reach(Stage::InMatch, now, tally);
  }
}

}  // namespace krv::load
