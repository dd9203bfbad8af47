// One simulated game client, as a state machine: bytes received and the
// time go in, datagrams come out through DatagramOut, and what it saw is
// counted in the caller's PeerTally. It never touches a socket or the clock.
//
// What it does: the handshake (Connect, ConnectionEstablished, the
// "VersionCheck" greeting), with Connect and ConnectionEstablished repeated
// while unanswered; acknowledgement of every reliable message it receives,
// gathered for at most 50 ms into one acknowledgement message; in-order
// release of the server's reliable messages; numbering and repetition of
// its own reliable RPCs, backing off from 0.5 s to 4 s, until the server
// acknowledges them. Acknowledgements and due RPCs share one datagram. It
// then logs in, as a real client does (a server drops an established peer
// that never does); with Script::Match it goes on: it queues, chooses a ship, a weapon and an avatar, readies up and waits
// for "BeginMatch", timing each request against the answer that shows the
// server handled it.
//
// Guarantees: every datagram it sends (acknowledgements included) passes
// one token bucket, so a peer never sends more datagrams in any one-second
// span than the bucket's rate plus its depth (at most 38); a Disconnect
// from the server, an unacknowledged RPC or an unexpected refusal moves it
// to Stage::Failed with the step and the reason.
//
// The caller must call Update often (every few milliseconds) and give every
// call of one peer the same tally, from one thread at a time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "krvload/latency.h"
#include "protocol/protocol.h"

namespace krv::load {

enum class Script : std::uint8_t {
  Hold,   // establish and log in, then stay silent but for acknowledgements
          // and pings
  Match,  // play through login, queue and selection to the match
};

enum class Stage : std::uint8_t {
  NotStarted,
  Connecting,      // Connect sent, waiting for its reply
  Greeting,        // ConnectionEstablished sent, waiting for "VersionCheck"
  Established,     // greeted (Hold stays here)
  LoggingIn,       // "ClientLogin" sent, waiting for "MaintStatusUpdt"
  Queuing,         // "JPR" sent, waiting for "AddToQueue"
  WaitingForRoom,  // queued, waiting for "EnterRoom"
  Selecting,       // choices and "ClientReady" sent, waiting for "BeginMatch"
  InMatch,         // "BeginMatch" (or "BeginOfflineBotMatch") received
  Failed,
};

// The step a client is at in a stage, as reports name it.
const char* StepName(Stage stage);

// The requests whose round trip is timed, each against the first answer
// that shows the server handled it.
enum RpcKind : std::uint8_t { kLoginRpc, kQueueRpc, kShipRpc, kWeaponRpc, kAvatarRpc, kReadyRpc,
                              kRpcKinds };
extern const char* const kRpcKindNames[kRpcKinds];

class DatagramOut {
 public:
  virtual void Send(const std::uint8_t* data, std::size_t len) = 0;

 protected:
  ~DatagramOut() = default;
};

// What the peers of one thread saw. Counters the controlling thread reads
// while the run goes on are atomics; the rest is read after the join.
struct PeerTally {
  // Reaching a stage, and failing before it (each counted once per peer).
  std::atomic<int> established{0};
  std::atomic<int> failed{0};
  std::atomic<int> failed_unestablished{0};
  std::atomic<int> in_match{0};
  std::atomic<int> failed_unmatched{0};
  std::atomic<int> disconnects_received{0};

  // Ping measurement: [window_start, window_end) in monotonic seconds.
  double window_start = 0;
  double window_end = 0;
  std::uint64_t pings_sent = 0;       // in the window
  std::uint64_t pings_paced = 0;      // due in the window, held back by pacing
  std::uint64_t pongs_in_window = 0;  // received in the window, for any ping
  std::uint64_t pongs_answered = 0;   // for pings sent in the window, whenever received
  std::uint64_t pongs_foreign = 0;    // carrying a time this run never sent
  LatencyHistogram ping_rtt;

  std::array<LatencyHistogram, kRpcKinds> rpc_rtt;
  double first_connect_at = 0;
  double last_match_at = 0;
};

struct PeerSetup {
  Script script = Script::Hold;
  bool echo_target = false;  // no handshake; an echoed ping counts as its pong
  std::int32_t peer_num = 1;
  std::array<std::uint8_t, 16> identity{};
  std::int64_t uid = 1;
  std::int32_t match_type = 1;
  int index = 0;
  // Token bucket: datagrams a second and burst depth.
  double send_rate = 20;
  double send_depth = 5;
};

class LoadPeer {
 public:
  explicit LoadPeer(const PeerSetup& setup);

  void Start(double now, DatagramOut& out, PeerTally& tally);
  // Takes in one datagram; what it calls for (acknowledgements, the next
  // request) goes out with the next Update.
  void Input(const std::uint8_t* data, std::size_t len, double now, PeerTally& tally);
  // Repetitions, acknowledgements and sends that waited for pacing.
  void Update(double now, DatagramOut& out, PeerTally& tally);
  // One ping carrying `now`; false when not established or held back by
  // pacing.
  bool SendPing(double now, DatagramOut& out, PeerTally& tally);
  // Fails a peer that has not got as far as `goal` (called at the run's
  // deadline) with "no <step> within <seconds> s".
  void Expire(Stage goal, double seconds, PeerTally& tally);
  // Asks for a Disconnect to be sent (by Update, when pacing allows).
  void BeginDisconnect();
  bool disconnect_pending() const { return disconnect_pending_; }

  Stage stage() const { return stage_; }
  Stage failed_at() const { return failed_at_; }
  const std::string& failure() const { return failure_; }
  int index() const { return setup_.index; }
  bool started() const { return stage_ != Stage::NotStarted || failed_at_ != Stage::NotStarted; }
  // Until it has logged in, as far as the server's bounds on entries
  // without a login are concerned.
  bool handshaking() const {
    return stage_ == Stage::Connecting || stage_ == Stage::Greeting || hold_login_pending_;
  }

 private:
  struct Outgoing {
    std::uint16_t seq = 0;
    std::int8_t kind = -1;  // RpcKind timed on first transmission, or -1
    std::uint8_t attempts = 0;
    double first_sent = 0;
    double last_sent = 0;
    std::string name;
    Bytes bytes;
  };
  struct Incoming {
    std::uint16_t expected = 1;
    std::map<std::uint16_t, Bytes> held;
  };

  bool TakeToken(double now);
  void Send(const Bytes& datagram, DatagramOut& out);
  void SendRpc(const char* name, const Bytes& args, int kind);
  // One datagram with the gathered acknowledgements and the RPCs due
  // (first sends and repetitions), when pacing allows.
  void FlushData(double now, DatagramOut& out, PeerTally& tally);
  void OnMessage(const Msg& msg, double now, PeerTally& tally);
  void OnRpc(const Bytes& payload, double now, PeerTally& tally);
  void OnPong(const std::uint8_t* token, double now, PeerTally& tally);
  void Answered(int kind, double now, PeerTally& tally);
  void Reach(Stage stage, double now, PeerTally& tally);
  void Fail(const std::string& reason, PeerTally& tally);

  PeerSetup setup_;
  Stage stage_ = Stage::NotStarted;
  Stage failed_at_ = Stage::NotStarted;
  bool reached_established_ = false;
  bool reached_match_ = false;
  bool disconnect_pending_ = false;
  bool disconnected_ = false;
  bool hold_login_pending_ = false;  // Hold: "ClientLogin" sent, unanswered
  std::string failure_;

  double tokens_ = 0;
  double tokens_at_ = 0;

  int handshake_sends_ = 0;
  double handshake_sent_at_ = 0;
  bool handshake_due_ = false;

  std::int32_t client_id_ = -1;
  std::uint16_t next_send_seq_ = 0;
  std::uint16_t next_ack_seq_ = 0;
  Bytes ack_entries_;
  double last_ack_at_ = -1;
  std::vector<Outgoing> outgoing_;
  std::map<std::uint8_t, Incoming> incoming_;
  std::array<double, kRpcKinds> asked_at_{};
};

}  // namespace krv::load
