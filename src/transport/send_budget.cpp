#include "transport/send_budget.h"

namespace krv {

namespace {

// What answers a peer, and until it has answered everything sent to it, is
// at most this many bytes for each byte received from it (the
// anti-amplification rule of RFC 9000, section 8.1). The game's protocol
// carries nothing the server chooses at random back to it, so no
// acknowledgement proves that the peer read what it names: whoever forged
// the address can predict every sequence number of the answers to what it
// sent. The answers therefore stay within the budget for good.
constexpr std::uint64_t kBytesPerByteReceived = 3;

// Past the three times, a message of the server's own traffic, or any
// repetition, may go on what is left of the peer's seat-event allowance,
// and only while what went out on it unacknowledged, every copy counted,
// stays within a window: a peer that stops answering stops drawing on it,
// so the repetitions give a forger no more than the allowance and its
// window already do.
bool MayDrawOnAllowance(CopyKind kind) {
  return kind == CopyKind::kFirstServer || kind == CopyKind::kRepetition;
}

}  // namespace

void ChargeReceived(SendBudget& budget, std::size_t payload_bytes) {
  ++budget.datagrams_received;
  budget.bytes_received += payload_bytes + kDatagramOverheadBytes;
}

CopyCharge ChargeCopy(SendBudget& budget, std::uint64_t wire_bytes, CopyKind kind) {
  if (budget.bytes_sent + wire_bytes <= kBytesPerByteReceived * budget.bytes_received) {
    budget.bytes_sent += wire_bytes;
    return {true, 0};
  }
  if (MayDrawOnAllowance(kind) && wire_bytes <= budget.allowance &&
      budget.allowance_unacknowledged + wire_bytes <= kSeatEventWindow) {
    const auto drawn = static_cast<std::uint32_t>(wire_bytes);
    budget.allowance -= drawn;
    budget.allowance_spent += drawn;
    budget.allowance_unacknowledged += drawn;
    return {true, drawn};
  }
  return {false, 0};
}

bool AllowanceDue(const SendBudget& budget, std::uint64_t event) {
  return budget.answered && budget.seat_event != event;
}

void GrantAllowance(SendBudget& budget, std::uint64_t event, std::uint32_t bytes) {
  if (!AllowanceDue(budget, event)) return;
  budget.seat_event = event;
  budget.allowance = bytes;
}

void NoteAcknowledged(SendBudget& budget, bool went_out, std::uint64_t sent_after_datagram,
                      std::uint32_t from_allowance) {
  // Heard in a datagram the peer sent after it went out: the peer may
  // receive what is sent to its address. This is no proof (the number was
  // predictable), so it lifts the budget of the server's own traffic only.
  if (went_out && sent_after_datagram < budget.datagrams_received) {
    budget.answered = true;
    budget.acknowledged_at = budget.heard_at;
  }
  budget.allowance_unacknowledged -= from_allowance;
}

void NoteHeardAt(SendBudget& budget, double now) { budget.heard_at = now; }

bool AnsweredRecently(const SendBudget& budget, double now) {
  return now - budget.acknowledged_at <= kAnsweredRecentlySeconds;
}

bool HeldTooLong(const SendBudget& budget, double first_sent, double now,
                 double transmissions_time) {
  if (now - first_sent < transmissions_time) return false;
  return !budget.answered || now - budget.heard_at >= kHeldWhileHeardSeconds;
}

void ReturnToWindow(SendBudget& budget, std::uint32_t from_allowance) {
  budget.allowance_unacknowledged -= from_allowance;
}

}  // namespace krv
