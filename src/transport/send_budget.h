// The send budget: what the server may send one address, and the one place
// that decides whether a copy may go. Counted on the wire (every datagram
// with its IPv4 and UDP headers), both ways.
//
// What each cause of a send may cost:
//   - An answer (SendCause::kAnswer: the greeting, the login's replies,
//     player status, and whatever an RPC makes the server send its own
//     sender outside a seat event), and every acknowledgement and system
//     reply: its first copy goes only within three times what was received
//     from the address, for good, whatever the address acknowledges.
//   - Another peer's fan-out and the server's own timers (SendCause::kServer
//     without a seat event): the same, but that its first copy may also go
//     on what is left of a seat event's allowance already open, within the
//     window. (Who pays when a fan-out would overflow a queue is the
//     lobby's rule, not the budget's.)
//   - The server's own traffic for a seat event (the room filling, the
//     launch, a dropped player's return): the event grants the allowance
//     first (GrantAllowance), once per event and only once the address has
//     answered (an acknowledgement, in a later datagram, of a copy that went
//     out), and its copies may then go past three times what came in on it:
//     at most kSeatEventAllowance per event, and at most kSeatEventWindow of
//     it unacknowledged at a time.
//   - A repetition of any message draws on the allowance in the same way
//     once the three times are spent.
//
// A seat event grants nothing to a peer that stopped answering: one that
// has acknowledged nothing for kAnsweredRecentlySeconds (AnsweredRecently);
// pings do not count. So a seat kept alive while its copies wait
// (HeldTooLong) draws no new allowance at the next event unless its
// address keeps acknowledging blind, as it already had to to reach that
// event.
//
// When it is lifted and returned: what comes in raises the three times
// (ChargeReceived). A copy that drew on the allowance stays spent, but
// leaves the window (ReturnToWindow) once it is acknowledged, or once the
// peer shows it was lost (a later message acknowledged, or the peer heard
// a retransmission interval after the copy went out): the window bounds
// the copies in flight, not the lost ones. A copy held back is not sent
// and costs nothing; it waits as long as its transmissions would have
// taken, and past that, for an address that has answered, while it is
// still heard from: a client that pings every few seconds is silent while
// what the loss took waits for its next datagram. An address that never
// answered goes on the first schedule.
//
// Pure functions over the record: no socket, no clock, no message queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace krv {

// What a reliable message is sent for: to answer the peer's own datagram
// (always within the peer's byte budget), or on the server's own account
// (within it too, but that its first transmission may draw on a seat
// event's allowance).
enum class SendCause : std::uint8_t { kAnswer, kServer };

// An IPv4 header without options and a UDP header: what every datagram
// also costs on the wire, both ways.
inline constexpr std::uint64_t kDatagramOverheadBytes = 28;

// The server's own traffic a seat event (the room filling, the launch, a
// dropped player's return) may send one seat past three times what its
// peer sent: the room showing itself, the other players' choices and the
// timers until the next such event. Clients that acknowledge as the game's
// does spend under 3 KiB of it in a match start (their acknowledgements
// pay for the rest), so a room of ten busy players fits. Repetitions draw
// on it too: once the rest is delivered, a client that only acknowledges
// has nothing left to pay for the repetition of what the loss took.
inline constexpr std::uint32_t kSeatEventAllowance = 8 * 1024;
// What of it may be out unacknowledged at once: a room showing itself
// goes whole, the rest as the peer acknowledges it, so that an address
// that stops answering gets no more than this of it.
inline constexpr std::uint32_t kSeatEventWindow = 2 * 1024;
// How long a peer may go unheard while copies to it are held back, once
// their transmissions would have been over: longer than the few seconds a
// game client goes between its pings, well short of the silence that
// drops an idle peer.
inline constexpr double kHeldWhileHeardSeconds = 10.0;
// How recent an acknowledgement a seat event asks of a peer before it
// grants an allowance. A player's client is acknowledging the room's
// traffic (the queue's updates, the timers, every second) whenever a seat
// event comes, so the last one is a second or two old at the most.
inline constexpr double kAnsweredRecentlySeconds = 5.0;

// What the server may still send a peer, in bytes on the wire.
struct SendBudget {
  std::uint64_t datagrams_received = 0;
  std::uint64_t bytes_received = 0;  // every datagram's payload and headers
  std::uint64_t bytes_sent = 0;      // what was sent within three times that, likewise
  std::uint64_t allowance_spent = 0;  // what went out on seat-event allowances
  std::uint64_t seat_event = 0;       // the last seat event that granted one
  std::uint32_t allowance = 0;        // what is left of it
  std::uint32_t allowance_unacknowledged = 0;  // drawn on it, not yet acknowledged
  // The last datagram from the address; never heard, at first.
  double heard_at = -std::numeric_limits<double>::infinity();
  // Some datagram acknowledged a message that went out before it: only
  // then does a seat event grant an allowance.
  bool answered = false;
  // When the last datagram came in that acknowledged a message that went
  // out before it (the time it was heard at).
  double acknowledged_at = -std::numeric_limits<double>::infinity();
};

// Which copy of what is asking to go.
enum class CopyKind : std::uint8_t {
  kControl,      // an acknowledgement or a system reply
  kFirstAnswer,  // a reliable message's first copy, SendCause::kAnswer
  kFirstServer,  // a reliable message's first copy, SendCause::kServer
  kRepetition,   // any later copy of a reliable message
};

// What a copy cost: whether it may go, and what of it was drawn on the
// allowance (0 when it went within the three times or was held back).
struct CopyCharge {
  bool goes = false;
  std::uint32_t from_allowance = 0;
};

// One datagram of `payload_bytes` received from the address.
void ChargeReceived(SendBudget& budget, std::size_t payload_bytes);

// Asks whether a copy of `wire_bytes` on the wire may go now and, if so,
// charges it. The boundary is inclusive: exactly three times what came in
// goes.
CopyCharge ChargeCopy(SendBudget& budget, std::uint64_t wire_bytes, CopyKind kind);

// Whether seat event `event` would grant the address an allowance: it has
// answered, and this event has not granted one already.
bool AllowanceDue(const SendBudget& budget, std::uint64_t event);
// Grants `bytes` for seat event `event` if AllowanceDue; what was left of
// the previous one is gone.
void GrantAllowance(SendBudget& budget, std::uint64_t event, std::uint32_t bytes);

// Whether the address acknowledged, within kAnsweredRecentlySeconds of
// `now`, a message that went out before that acknowledgement came.
bool AnsweredRecently(const SendBudget& budget, double now);

// The address was heard from at `now`.
void NoteHeardAt(SendBudget& budget, double now);

// Whether a message filed at `first_sent` and held back at `now` has
// waited too long: `transmissions_time` (what its transmissions would have
// taken) is over, and the address never answered or has not been heard for
// kHeldWhileHeardSeconds. The caller drops the peer.
bool HeldTooLong(const SendBudget& budget, double first_sent, double now,
                 double transmissions_time);

// A message was acknowledged, in the datagram last heard: `from_allowance`
// (what its copies drew) leaves the window; and if a copy of it went out
// before the datagram that acknowledged it (`sent_after_datagram` was the
// count of datagrams when it was sent), the address has answered.
void NoteAcknowledged(SendBudget& budget, bool went_out, std::uint64_t sent_after_datagram,
                      std::uint32_t from_allowance);

// A copy that drew `from_allowance` was shown lost: it leaves the window,
// and stays spent.
void ReturnToWindow(SendBudget& budget, std::uint32_t from_allowance);

}  // namespace krv
