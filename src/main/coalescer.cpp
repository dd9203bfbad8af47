#include "main/coalescer.h"

namespace krv {

namespace {

std::uint64_t KeyOf(const sockaddr_in& to) {
  return (static_cast<std::uint64_t>(to.sin_addr.s_addr) << 16) | to.sin_port;
}

std::size_t HashOf(std::uint64_t key) {
  key *= 0x9e3779b97f4a7c15ull;
  return static_cast<std::size_t>(key >> 32);
}

}  // namespace

Coalescer::Coalescer(DatagramSink& out, std::size_t limit)
    : out_(out), limit_(limit), slots_(64, Slot{0, 0, 0}) {}

void Coalescer::Send(const sockaddr_in& to, const Bytes& message) {
  Destination& destination = DestinationOf(to);
  const auto index = static_cast<std::uint32_t>(messages_.size());
  messages_.push_back({static_cast<std::uint32_t>(bytes_.size()),
                       static_cast<std::uint32_t>(message.size()), kNone});
  bytes_.insert(bytes_.end(), message.begin(), message.end());
  if (destination.first == kNone) {
    destination.first = index;
  } else {
    messages_[destination.last].next = index;
  }
  destination.last = index;
}

Coalescer::Destination& Coalescer::DestinationOf(const sockaddr_in& to) {
  if ((destinations_.size() + 1) * 2 > slots_.size()) Grow();
  const std::uint64_t key = KeyOf(to);
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = HashOf(key) & mask;
  while (slots_[at].turn == turn_) {
    if (slots_[at].key == key) return destinations_[slots_[at].destination];
    at = (at + 1) & mask;
  }
  slots_[at] = Slot{key, turn_, static_cast<std::uint32_t>(destinations_.size())};
  destinations_.push_back(Destination{to, kNone, kNone});
  return destinations_.back();
}

void Coalescer::Grow() {
  std::vector<Slot> grown(slots_.size() * 2, Slot{0, 0, 0});
  const std::size_t mask = grown.size() - 1;
  for (std::size_t d = 0; d < destinations_.size(); ++d) {
    const std::uint64_t key = KeyOf(destinations_[d].to);
    std::size_t at = HashOf(key) & mask;
    while (grown[at].turn == turn_) at = (at + 1) & mask;
    grown[at] = Slot{key, turn_, static_cast<std::uint32_t>(d)};
  }
  slots_.swap(grown);
}

void Coalescer::Flush() {
  for (const Destination& destination : destinations_) {
    datagram_.clear();
    for (std::uint32_t m = destination.first; m != kNone; m = messages_[m].next) {
      const Message& message = messages_[m];
      if (!datagram_.empty() && datagram_.size() + message.size > limit_) {
        out_.Send(destination.to, datagram_);
        datagram_.clear();
      }
      // A message longer than the limit lands in an empty datagram, alone:
      // the next one does not fit beside it.
      const std::uint8_t* bytes = bytes_.data() + message.offset;
      datagram_.insert(datagram_.end(), bytes, bytes + message.size);
    }
    if (!datagram_.empty()) out_.Send(destination.to, datagram_);
  }
  out_.Flush();
  destinations_.clear();
  messages_.clear();
  bytes_.clear();
  if (++turn_ == 0) {
    // After 2^32 turns the stamps start over: no slot may look current.
    for (Slot& slot : slots_) slot.turn = 0;
    turn_ = 1;
  }
}

}  // namespace krv
