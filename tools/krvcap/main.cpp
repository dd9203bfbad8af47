// krvcap: reads a recording of lobby traffic and prints every datagram with
// what it says in the game protocol.
//
//   krvcap [--port PORT] FILE   (FILE: a pcap file, or a --capture file;
//                                - reads standard input)
//   krvcap --layouts            (every RPC's arguments, with their names)
//
// A pcap file (`krvserv --pcap`, or tcpdump's classic format) shows each
// datagram with its number, its time (UTC), whether it went to the server
// ("from" a peer) or from it ("to" a peer), the peer's address and the
// size. The server is the endpoint on PORT, or without --port the address
// and port that take part in the most datagrams. A --capture file records
// no time and no peer, only incoming datagrams in their order ("#3"), with
// the line where each record starts. Under each datagram, one line per
// message. What stops making sense is reported and skipped; reading goes on
// with the next record. Exits 0 once the file was read (whatever it held),
// 1 when it cannot be read, 2 for a bad command line.
#include <time.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "krvcap/capture_file.h"
#include "krvcap/describe.h"
#include "krvcap/pcap_file.h"

namespace {

using krv::cap::Direction;

constexpr char kUsage[] =
    "krvcap [--port PORT] FILE   (a file written by krvserv --pcap or --capture; - reads stdin)\n"
    "krvcap --layouts            (the arguments of every RPC, by name)\n";

bool ReadAll(const std::string& path, std::string& text) {
  std::ostringstream out;
  if (path == "-") {
    out << std::cin.rdbuf();
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out << in.rdbuf();
    if (in.bad()) return false;
  }
  text = out.str();
  return true;
}

std::string Endpoint(std::uint32_t addr, std::uint16_t port) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", addr >> 24, (addr >> 16) & 0xff,
                (addr >> 8) & 0xff, addr & 0xff, static_cast<unsigned>(port));
  return text;
}

std::string Time(const krv::cap::PcapDatagram& d, bool nanoseconds) {
  const time_t seconds = static_cast<time_t>(d.seconds);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &utc);
  char text[64];
  if (nanoseconds) {
    std::snprintf(text, sizeof text, "%s.%09u", date, d.fraction);
  } else {
    std::snprintf(text, sizeof text, "%s.%06u", date, d.fraction);
  }
  return text;
}

void AppendMessages(const std::uint8_t* data, std::size_t n, Direction direction,
                    std::string& out, std::size_t& messages) {
  for (const std::string& line : krv::cap::DescribeDatagram(data, n, direction)) {
    out += line + "\n";
    ++messages;
  }
}

std::string Summary(std::size_t datagrams, std::size_t messages, std::size_t problems) {
  return std::to_string(datagrams) + " datagrams, " + std::to_string(messages) + " messages, " +
         std::to_string(problems) + " problems\n";
}

std::string ReadCaptureText(const std::string& path, const std::string& text) {
  const krv::cap::CaptureFile capture = krv::cap::ParseCapture(text);
  std::string out =
      "krvcap: " + path + ": the capture records no time; #N is the order of arrival\n";
  std::size_t next_record = 0;
  std::size_t next_problem = 0;
  std::size_t messages = 0;
  for (const bool is_record : capture.order) {
    if (!is_record) {
      const krv::cap::CaptureProblem& p = capture.problems[next_problem++];
      out += "line " + std::to_string(p.line) + ": ";
      if (p.record_line != 0) {
        out += "record of line " + std::to_string(p.record_line) + " stops making sense: ";
      }
      out += p.what + "\n";
      continue;
    }
    const krv::cap::CaptureRecord& r = capture.records[next_record++];
    out += '#';
    out += std::to_string(next_record) + " line " + std::to_string(r.line) +
           " len=" + std::to_string(r.bytes.size()) + "\n";
    AppendMessages(r.bytes.data(), r.bytes.size(), Direction::ToServer, out, messages);
  }
  return out + Summary(capture.records.size(), messages, capture.problems.size());
}

// The endpoint that takes part in the most datagrams; on a tie, the one
// seen first.
std::pair<std::uint32_t, std::uint16_t> BusiestEndpoint(const krv::cap::PcapFile& file) {
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::pair<std::size_t, std::size_t>> seen;
  std::size_t order = 0;
  for (const krv::cap::PcapDatagram& d : file.datagrams) {
    for (const auto& endpoint : {std::pair{d.dst_addr, d.dst_port}, std::pair{d.src_addr, d.src_port}}) {
      auto [it, added] = seen.try_emplace(endpoint, 0, order++);
      ++it->second.first;
    }
  }
  std::pair<std::uint32_t, std::uint16_t> best{0, 0};
  std::size_t best_count = 0;
  std::size_t best_order = 0;
  for (const auto& [endpoint, stats] : seen) {
    if (stats.first > best_count || (stats.first == best_count && stats.second < best_order)) {
      best = endpoint;
      best_count = stats.first;
      best_order = stats.second;
    }
  }
  return best;
}

std::string ReadPcap(const std::string& path, const std::string& bytes,
                     std::optional<std::uint16_t> port) {
  const krv::cap::PcapFile file = krv::cap::ParsePcap(bytes);
  const auto server = BusiestEndpoint(file);
  const auto is_server = [&](std::uint32_t addr, std::uint16_t p) {
    return port ? p == *port : addr == server.first && p == server.second;
  };
  std::string out = "krvcap: " + path + ": pcap, server ";
  out += port ? "port " + std::to_string(*port) : Endpoint(server.first, server.second);
  out += "; times in UTC\n";
  std::size_t next_datagram = 0;
  std::size_t next_problem = 0;
  std::size_t messages = 0;
  for (const bool is_datagram : file.order) {
    if (!is_datagram) {
      const krv::cap::PcapProblem& p = file.problems[next_problem++];
      out += p.record == 0 ? std::string("file header: ")
                           : "record " + std::to_string(p.record) + ": ";
      out += p.what + "\n";
      continue;
    }
    const krv::cap::PcapDatagram& d = file.datagrams[next_datagram++];
    const bool to_server = is_server(d.dst_addr, d.dst_port);
    std::string peer;
    if (to_server) {
      peer = "from " + Endpoint(d.src_addr, d.src_port);
    } else if (is_server(d.src_addr, d.src_port)) {
      peer = "to " + Endpoint(d.dst_addr, d.dst_port);
    } else {
      peer = Endpoint(d.src_addr, d.src_port) + " -> " + Endpoint(d.dst_addr, d.dst_port) +
             " (not the server)";
    }
    out += '#';
    out += std::to_string(d.record) + " " + Time(d, file.nanoseconds) + " " + peer +
           " len=" + std::to_string(d.payload.size()) + "\n";
    AppendMessages(d.payload.data(), d.payload.size(),
                   to_server ? Direction::ToServer : Direction::ToClient, out, messages);
  }
  return out + Summary(file.datagrams.size(), messages, file.problems.size());
}

std::string Layouts() {
  std::string out;
  for (const Direction direction : {Direction::ToServer, Direction::ToClient}) {
    for (const krv::cap::RpcLayout& layout : krv::cap::RpcLayouts(direction)) {
      out += direction == Direction::ToServer ? "to server " : "to client ";
      out += layout.name;
      out += ":";
      bool first = true;
      for (const krv::cap::ArgField& field : layout.args) {
        out += first ? " " : ", ";
        first = false;
        out += std::string(field.name) + " " + krv::cap::KindName(field.kind);
      }
      out += "\n";
    }
  }
  return out;
}

std::optional<std::uint16_t> ParsePort(const char* text) {
  unsigned value = 0;
  const char* end = text + std::strlen(text);
  const auto [at, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || at != end || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--layouts") == 0) {
    const std::string out = Layouts();
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  std::optional<std::uint16_t> port;
  int file_arg = 1;
  if (argc == 4 && std::strcmp(argv[1], "--port") == 0) {
    port = ParsePort(argv[2]);
    if (!port) {
      std::fprintf(stderr, "krvcap: --port takes a port from 1 to 65535, not %s\n", argv[2]);
      return 2;
    }
    file_arg = 3;
  } else if (argc != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string path = argv[file_arg];
  std::string bytes;
  errno = 0;
  if (!ReadAll(path, bytes)) {
    std::fprintf(stderr, "krvcap: %s: %s\n", path.c_str(),
                 errno != 0 ? std::strerror(errno) : "cannot be read");
    return 1;
  }
  if (krv::cap::IsPcapng(bytes)) {
    std::fprintf(stderr,
                 "krvcap: %s: a pcapng file; krvcap reads classic pcap (editcap -F pcap converts "
                 "it)\n",
                 path.c_str());
    return 1;
  }
  const std::string out = krv::cap::IsPcap(bytes) ? ReadPcap(path, bytes, port)
                                                  : ReadCaptureText(path, bytes);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
