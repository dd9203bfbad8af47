/*
 * Walks a classic pcap file held in memory record by record and peels each frame down to its UDP
 * payload. The magic number fixes the byte order and the time stamp precision for the whole file,
 * and the link type from the file header decides how many bytes lie before the IPv4 packet.
 * ParsePcap passes each frame first to LocateIpv4 and then to ReadUdp; both give a reason text on
 * failure and null on success. A bad frame costs one record, while a bad record header ends the
 * walk.
 */
#include "krvcap/pcap_file.h"

namespace krv::cap {

namespace {

constexpr std::size_t kFileHeaderBytes = 24;
constexpr std::size_t kRecordHeaderBytes = 16;
// No link layer frame is this large; a record claiming more is a broken
// file, not a datagram.
constexpr std::uint32_t kMaxRecordBytes = 256 * 1024;

constexpr std::uint32_t kLinkNull = 0;
constexpr std::uint32_t kLinkEthernet = 1;
constexpr std::uint32_t kLinkRaw = 101;
constexpr std::uint32_t kLinkLinuxSll = 113;
constexpr std::uint32_t kLinkIpv4 = 228;
constexpr std::uint32_t kLinkLinuxSll2 = 276;
constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeVlan = 0x8100;

const std::uint8_t* Bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Built from single bytes, so the result does not depend on the host's byte order or on alignment.
// Each byte is widened before the shift, since an int-promoted byte of 0x80 or more shifted by 24
// would reach the sign bit.
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint32_t Be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[3]) | static_cast<std::uint32_t>(p[2]) << 8 |
         static_cast<std::uint32_t>(p[1]) << 16 | static_cast<std::uint32_t>(p[0]) << 24;
}

std::uint16_t Be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

struct Magic {
  bool known = false;
  bool big_endian = false;
  bool nanoseconds = false;
};

// The four bytes are read as little-endian whatever the host: a1 b2 c3 d4 on disk gives 0xd4c3b2a1
// and so means a big-endian file.
Magic ReadMagic(const std::uint8_t* p) {
  switch (Le32(p)) {
    case 0xa1b2c3d4: return {true, false, false};
    case 0xa1b23c4d: return {true, false, true};
    case 0xd4c3b2a1: return {true, true, false};
    case 0x4d3cb2a1: return {true, true, true};
    default: return {};
  }
}

// Where the IPv4 packet starts in a frame of this link type, or a reason
// why this frame holds none.
struct Located {
  std::size_t offset = 0;
  const char* problem = nullptr;
};

// On success the offset is at most n, because each link header's size is checked first; ParsePcap
// relies on this when it subtracts the offset from the frame length.
Located LocateIpv4(std::uint32_t link_type, const std::uint8_t* frame, std::size_t n) {
  switch (link_type) {
    case kLinkRaw:
    case kLinkIpv4:
      return {0, nullptr};
    case kLinkNull: {
      if (n < 4) return {0, "the frame is shorter than its link header"};
      // The address family in the capturing host's byte order; AF_INET is 2.
      const std::uint32_t family = Le32(frame);
      if (family != 2 && family != 0x02000000) return {0, "not IPv4"};
      return {4, nullptr};
    }
    case kLinkEthernet: {
      if (n < 14) return {0, "the frame is shorter than its link header"};
      std::size_t at = 12;
      std::uint16_t type = Be16(frame + at);
      // A VLAN tag puts four bytes before the real EtherType, so the packet then starts at 12 + 4
      // + 2 = 18 rather than 14. One tag is skipped; a second one ends as "not IPv4".
      if (type == kEtherTypeVlan) {
        if (n < 18) return {0, "the frame is shorter than its link header"};
        at += 4;
        type = Be16(frame + at);
      }
      if (type != kEtherTypeIpv4) return {0, "not IPv4"};
      return {at + 2, nullptr};
    }
    case kLinkLinuxSll:
      if (n < 16) return {0, "the frame is shorter than its link header"};
      if (Be16(frame + 14) != kEtherTypeIpv4) return {0, "not IPv4"};
      return {16, nullptr};
    case kLinkLinuxSll2:
      if (n < 20) return {0, "the frame is shorter than its link header"};
      if (Be16(frame) != kEtherTypeIpv4) return {0, "not IPv4"};
      return {20, nullptr};
    default:
      return {0, "a link type this reader does not know"};
  }
}

// The UDP datagram in the IPv4 packet, or a reason why there is none.
const char* ReadUdp(const std::uint8_t* ip, std::size_t n, PcapDatagram& out) {
  if (n < 20) return "the IPv4 header is cut short";
  if (ip[0] >> 4 != 4) return "not IPv4";
  const std::size_t header = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
  if (header < 20) return "the IPv4 header length is below 20 bytes";
  if (n < header) return "the IPv4 header is cut short";
  const std::size_t total = Be16(ip + 2);
  if (total < header) return "the IPv4 total length is shorter than its header";
  if (ip[9] != 17) return "not UDP";
  // More fragments, or an offset: only a whole datagram can be read.
  if ((Be16(ip + 6) & 0x3fff) != 0) return "an IPv4 fragment";
  // Bytes after the total length, such as Ethernet padding on short frames, are ignored; only a
  // frame shorter than the total is refused.
  if (n < total) return "the packet was cut short when it was recorded";
  if (total - header < 8) return "the UDP header is cut short";
  const std::uint8_t* udp = ip + header;
  // The UDP length counts its own 8-byte header. With a 20-byte IPv4 header and a total of 38 it
  // may be 8 to 18, which leaves 0 to 10 payload bytes.
  const std::size_t udp_length = Be16(udp + 4);
  if (udp_length < 8 || udp_length > total - header) {
    return "the UDP length does not fit the IPv4 packet";
  }
  out.src_addr = Be32(ip + 12);
  out.dst_addr = Be32(ip + 16);
  out.src_port = Be16(udp);
  out.dst_port = Be16(udp + 2);
  out.payload.assign(udp + 8, udp + udp_length);
  return nullptr;
}

}  // namespace

bool IsPcap(std::string_view bytes) {
  return bytes.size() >= 4 && ReadMagic(Bytes(bytes)).known;
}

// This value reads the same in either byte order, so one comparison is enough.
bool IsPcapng(std::string_view bytes) {
  return bytes.size() >= 4 && Le32(Bytes(bytes)) == 0x0a0d0d0a;
}

PcapFile ParsePcap(std::string_view bytes) {
  PcapFile file;
  // Adds the problem and its false in `order` together; whoever walks `order` keeps an index into
  // each list, so the two must stay in step.
  const auto problem = [&file](std::size_t record, std::string what) {
    file.problems.push_back({record, std::move(what)});
    file.order.push_back(false);
  };
  const std::uint8_t* data = Bytes(bytes);
  const std::size_t n = bytes.size();
  if (n < kFileHeaderBytes || !ReadMagic(data).known) {
    problem(0, n < kFileHeaderBytes ? "the file is shorter than a pcap file header"
                                    : "not a pcap file");
    return file;
  }
  const Magic magic = ReadMagic(data);
  const auto u32 = [&magic](const std::uint8_t* p) { return magic.big_endian ? Be32(p) : Le32(p); };
  file.nanoseconds = magic.nanoseconds;
  // The upper bits may carry frame check sequence details.
  file.link_type = u32(data + 20) & 0x0fffffff;

  std::size_t at = kFileHeaderBytes;
  for (std::size_t record = 1; at < n; ++record) {
    if (n - at < kRecordHeaderBytes) {
      problem(record, "the file ends inside the record's header");
      break;
    }
    const std::uint8_t* head = data + at;
    const std::uint32_t captured = u32(head + 8);
    if (captured > kMaxRecordBytes) {
      problem(record, "the record claims " + std::to_string(captured) +
                          " bytes, more than any frame; the rest of the file cannot be read");
      break;
    }
    // The header check above guarantees that n - at is at least 16, so this unsigned subtraction
    // cannot wrap.
    if (n - at - kRecordHeaderBytes < captured) {
      problem(record, "the file ends inside the record");
      break;
    }
    const std::uint8_t* frame = head + kRecordHeaderBytes;
    // Moves on before the frame is looked at, so the `continue` below reaches the next record
    // instead of reading this one again.
    at += kRecordHeaderBytes + captured;

    PcapDatagram datagram;
    datagram.record = record;
    datagram.seconds = u32(head);
    datagram.fraction = u32(head + 4);
    const Located ip = LocateIpv4(file.link_type, frame, captured);
    const char* why = ip.problem;
    if (why == nullptr) why = ReadUdp(frame + ip.offset, captured - ip.offset, datagram);
    if (why != nullptr) {
      problem(record, std::string(why) + ", skipped");
      continue;
    }
    file.datagrams.push_back(std::move(datagram));
    file.order.push_back(true);
  }
  return file;
}

}  // namespace krv::cap
