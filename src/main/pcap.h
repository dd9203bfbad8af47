// The packet recording: every datagram the server receives and sends, in a
// classic pcap file that Wireshark and tshark open as they would a live
// recording. Each datagram becomes one record of link type RAW (an IPv4
// packet): a synthesized IPv4 header with the real addresses, the header
// checksum and an identification that counts up, a UDP header with the
// real ports and length (UDP checksum 0, "none", which IPv4 allows), then
// the datagram. Time stamps are the wall clock (the writer's `wall_clock`)
// in microseconds.
//
// Guarantees: a file is opened fresh (truncated, mode 0600 when created, a
// symbolic link refused) and starts with the pcap file header; records are
// in call order, which the caller keeps equal to the order of arrival and
// of sending. Writes are buffered and reach the file when the buffer fills
// and on FlushPcap, ReopenPcap and ClosePcap. A write that fails stops the
// recording (one log line) until the next ReopenPcap; the server goes on.
// The recording is bounded as a RotatingFile: each file, NAME and its
// older NAME.1, NAME.2, ..., is a whole pcap file with its own header.
//
// The caller must ensure: one thread only; FlushPcap before the loop
// sleeps, so that a recording is never more than one turn behind.
#pragma once

#include <netinet/in.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "clock/clock.h"
#include "main/rotating_file.h"
#include "protocol/protocol.h"
#include "transport/datagram_sink.h"

namespace krv {

inline constexpr std::uint32_t kPcapLinkTypeRaw = 101;
inline constexpr std::size_t kPcapFileHeaderBytes = 24;
inline constexpr std::size_t kPcapRecordHeaderBytes = 16;
inline constexpr std::size_t kIpv4UdpHeaderBytes = 28;
// The most an IPv4 UDP datagram can carry; a larger one never reaches the
// wire, and is not recorded either.
inline constexpr std::size_t kMaxUdpPayload = 65535 - kIpv4UdpHeaderBytes;

// The 24-byte file header: magic a1b2c3d4 (microseconds), version 2.4,
// snapshot length 65535, link type RAW; little-endian.
Bytes PcapFileHeader();

// Appends one record for a datagram of n bytes (at most kMaxUdpPayload)
// from `src` to `dst`, both in network byte order as in a sockaddr_in.
void AppendPcapRecord(Bytes& out, const timespec& when, const sockaddr_in& src,
                      const sockaddr_in& dst, std::uint16_t ip_id, const std::uint8_t* data,
                      std::size_t n);

// The Internet checksum (one's complement of the one's complement sum of
// 16-bit big-endian words) of the bytes.
std::uint16_t InternetChecksum(const std::uint8_t* data, std::size_t n);

struct PcapWriter {
  RotatingFile file;  // its path empty when no recording was asked for
  // The server's own address; 0.0.0.0 when it listens on every address,
  // and then each peer's local address is looked up (and remembered) as
  // the kernel's route to that peer gives it.
  sockaddr_in local{};
  int route_fd = -1;
  std::unordered_map<std::uint32_t, std::uint32_t> local_for_peer;
  std::uint16_t ip_id = 0;
  Bytes record;  // scratch for the record being made
  // Where a record's time stamp comes from; tests set their own.
  timespec (*wall_clock)() = WallClockNow;
};

// Starts recording into `path` for a server on `local`. When the file
// cannot be opened: the line "open pcap PATH: <system error>", false with
// errno set, and the writer records nothing until a reopen succeeds.
// Each file holds at most `limit` bytes; `files` of them are kept.
bool OpenPcap(PcapWriter& writer, const std::string& path, const sockaddr_in& local,
              std::uint64_t limit = 64ull << 20, int files = 5);

// Writes what is buffered, closes the file and opens its path again as a
// fresh recording (after a log rotation has moved it away). Fails as
// OpenPcap does. Without a path (no recording asked for) it does nothing.
bool ReopenPcap(PcapWriter& writer);

void FlushPcap(PcapWriter& writer);
void ClosePcap(PcapWriter& writer);

inline bool PcapRecording(const PcapWriter& writer) { return RotatingOpen(writer.file); }

void RecordReceived(PcapWriter& writer, const sockaddr_in& from, const std::uint8_t* data,
                    std::size_t n);
void RecordSent(PcapWriter& writer, const sockaddr_in& to, const std::uint8_t* data,
                std::size_t n);

// Records every datagram on its way into the inner sink, in call order,
// which is the order the inner sink sends them in.
class RecordingSink final : public DatagramSink {
 public:
  RecordingSink(DatagramSink& inner, PcapWriter& writer) : inner_(inner), writer_(writer) {}
  void Send(const sockaddr_in& to, const Bytes& datagram) override {
    RecordSent(writer_, to, datagram.data(), datagram.size());
    inner_.Send(to, datagram);
  }
  void Flush() override { inner_.Flush(); }

 private:
  DatagramSink& inner_;
  PcapWriter& writer_;
};

}  // namespace krv
