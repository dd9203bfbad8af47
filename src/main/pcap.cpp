#include "main/pcap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/log.h"

namespace krv {

namespace {

// Peers whose local address is remembered when listening on every address;
// past this the memory starts over, so a flood of new sources costs
// lookups, not memory.
constexpr std::size_t kRememberedPeers = 4096;
constexpr std::uint8_t kIpTtl = 64;
constexpr std::uint8_t kIpProtocolUdp = 17;

void PutLe16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void PutLe32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void PutBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Opens the path fresh and writes the file header at once, so that even a
// recording that never sees a datagram is a valid file.
bool OpenFile(PcapWriter& writer) {
  if (OpenRotating(writer.file)) return true;
  const int saved = errno;
  LogFailure("open pcap %s: %s", writer.file.path.c_str(), std::strerror(saved));
  errno = saved;
  return false;
}

// The address the kernel sends from toward this peer: the route's source,
// which a connect on a UDP socket looks up without sending anything.
std::uint32_t LocalAddressFor(PcapWriter& writer, const sockaddr_in& peer) {
  if (writer.local.sin_addr.s_addr != htonl(INADDR_ANY)) return writer.local.sin_addr.s_addr;
  const auto known = writer.local_for_peer.find(peer.sin_addr.s_addr);
  if (known != writer.local_for_peer.end()) return known->second;
  std::uint32_t found = htonl(INADDR_ANY);
  if (writer.route_fd < 0) writer.route_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (writer.route_fd >= 0 &&
      ::connect(writer.route_fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
    sockaddr_in name{};
    socklen_t len = sizeof name;
    if (::getsockname(writer.route_fd, reinterpret_cast<sockaddr*>(&name), &len) == 0) {
      found = name.sin_addr.s_addr;
    }
  }
  if (writer.local_for_peer.size() >= kRememberedPeers) writer.local_for_peer.clear();
  writer.local_for_peer.emplace(peer.sin_addr.s_addr, found);
  return found;
}

// The server's end of the traffic with this peer.
sockaddr_in LocalEnd(PcapWriter& writer, const sockaddr_in& peer) {
  sockaddr_in local = writer.local;
  local.sin_addr.s_addr = LocalAddressFor(writer, peer);
  return local;
}

void Record(PcapWriter& writer, const sockaddr_in& src, const sockaddr_in& dst,
            const std::uint8_t* data, std::size_t n) {
  if (n > kMaxUdpPayload) return;
  const timespec now = writer.wall_clock();
  writer.record.clear();
  AppendPcapRecord(writer.record, now, src, dst, writer.ip_id++, data, n);
  AppendRotating(writer.file, writer.record.data(), writer.record.size());
}

}  // namespace

Bytes PcapFileHeader() {
  Bytes out;
  PutLe32(out, 0xa1b2c3d4);
  PutLe16(out, 2);
  PutLe16(out, 4);
  PutLe32(out, 0);  // time zone: UTC
  PutLe32(out, 0);  // accuracy of the time stamps
  PutLe32(out, 65535);
  PutLe32(out, kPcapLinkTypeRaw);
  return out;
}

std::uint16_t InternetChecksum(const std::uint8_t* data, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (n % 2 == 1) sum += static_cast<std::uint32_t>(data[n - 1] << 8);
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void AppendPcapRecord(Bytes& out, const timespec& when, const sockaddr_in& src,
                      const sockaddr_in& dst, std::uint16_t ip_id, const std::uint8_t* data,
                      std::size_t n) {
  const auto packet = static_cast<std::uint32_t>(kIpv4UdpHeaderBytes + n);
  PutLe32(out, static_cast<std::uint32_t>(when.tv_sec));
  PutLe32(out, static_cast<std::uint32_t>(when.tv_nsec / 1000));
  PutLe32(out, packet);  // captured: all of it
  PutLe32(out, packet);  // on the wire

  std::uint8_t head[kIpv4UdpHeaderBytes] = {};
  head[0] = 0x45;  // IPv4, a 20-byte header
  PutBe16(head + 2, static_cast<std::uint16_t>(packet));
  PutBe16(head + 4, ip_id);
  head[8] = kIpTtl;
  head[9] = kIpProtocolUdp;
  std::memcpy(head + 12, &src.sin_addr.s_addr, 4);  // both already in network order
  std::memcpy(head + 16, &dst.sin_addr.s_addr, 4);
  PutBe16(head + 10, InternetChecksum(head, 20));
  std::memcpy(head + 20, &src.sin_port, 2);
  std::memcpy(head + 22, &dst.sin_port, 2);
  PutBe16(head + 24, static_cast<std::uint16_t>(8 + n));
  out.insert(out.end(), head, head + sizeof head);
  out.insert(out.end(), data, data + n);
}

bool OpenPcap(PcapWriter& writer, const std::string& path, const sockaddr_in& local,
              std::uint64_t limit, int files) {
  ClosePcap(writer);
  writer.file.path = path;
  writer.file.label = "pcap";
  writer.file.limit = limit;
  writer.file.files = files;
  writer.file.truncate = true;
  writer.file.header = PcapFileHeader();
  writer.local = local;
  return OpenFile(writer);
}

bool ReopenPcap(PcapWriter& writer) {
  if (writer.file.path.empty()) return true;
  CloseRotating(writer.file);
  return OpenFile(writer);
}

void FlushPcap(PcapWriter& writer) { FlushRotating(writer.file); }

void ClosePcap(PcapWriter& writer) {
  CloseRotating(writer.file);
  if (writer.route_fd >= 0) ::close(writer.route_fd);
  writer.route_fd = -1;
  writer.local_for_peer.clear();
}

void RecordReceived(PcapWriter& writer, const sockaddr_in& from, const std::uint8_t* data,
                    std::size_t n) {
  if (PcapRecording(writer)) Record(writer, from, LocalEnd(writer, from), data, n);
}

void RecordSent(PcapWriter& writer, const sockaddr_in& to, const std::uint8_t* data,
                std::size_t n) {
  if (PcapRecording(writer)) Record(writer, LocalEnd(writer, to), to, data, n);
}

}  // namespace krv
