// Reading a classic pcap file (the format `krvserv --pcap` writes, and
// tcpdump's): the UDP datagrams over IPv4 it holds, each with its time
// stamp, addresses and ports. Link types: RAW and IPV4 (what the server
// writes), Ethernet, Linux cooked (v1 and v2) and BSD loopback. Both byte
// orders and both time stamp precisions (microseconds, nanoseconds).
//
// The reader is a pure function over the bytes and safe on any input. A
// record that is not a whole UDP datagram over IPv4 is reported by its
// number and skipped; a record header that runs past the end of the file
// (or claims an impossible size) ends the reading, since nothing after it
// can be found again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace krv::cap {

struct PcapDatagram {
  std::size_t record = 0;  // 1-based number of its record in the file
  std::uint32_t seconds = 0;
  std::uint32_t fraction = 0;  // micro- or nanoseconds, as the file's precision says
  std::uint32_t src_addr = 0;  // IPv4 addresses, host order
  std::uint32_t dst_addr = 0;
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::vector<std::uint8_t> payload;
};

struct PcapProblem {
  std::size_t record = 0;  // 1-based; 0 for the file header
  std::string what;
};

struct PcapFile {
  bool nanoseconds = false;
  std::uint32_t link_type = 0;
  // Datagrams and problems, each in file order; `order` interleaves them:
  // true for the next datagram, false for the next problem.
  std::vector<PcapDatagram> datagrams;
  std::vector<PcapProblem> problems;
  std::vector<bool> order;
};

// True when the bytes start with the magic number of a classic pcap file.
bool IsPcap(std::string_view bytes);
// True when they start as a pcapng file does (which this reader does not
// read).
bool IsPcapng(std::string_view bytes);

PcapFile ParsePcap(std::string_view bytes);

}  // namespace krv::cap
