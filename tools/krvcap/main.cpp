// krvcap: reads a capture file written by `krvserv --capture` and prints
// every datagram with what it says in the game protocol.
//
//   krvcap FILE      (or - for standard input)
//
// The capture records no time stamps, only the order of arrival, so each
// datagram is shown with its number in that order ("#3"), the line of the
// file where its record starts and its size. Under it, one line per
// message. A record that stops making sense is reported with its line and
// skipped; reading goes on with the next one. Exits 0 once the file was
// read (whatever it held), 1 when it cannot be read, 2 for a bad command
// line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "krvcap/capture_file.h"
#include "krvcap/describe.h"

namespace {

constexpr char kUsage[] = "krvcap FILE   (a file written by krvserv --capture; - reads stdin)\n";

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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string path = argv[1];
  std::string text;
  errno = 0;
  if (!ReadAll(path, text)) {
    std::fprintf(stderr, "krvcap: %s: %s\n", path.c_str(),
                 errno != 0 ? std::strerror(errno) : "cannot be read");
    return 1;
  }

  const krv::cap::CaptureFile capture = krv::cap::ParseCapture(text);
  std::string out =
      "krvcap: " + path + ": the capture records no time; #N is the order of arrival\n";
  std::size_t next_record = 0;
  std::size_t next_problem = 0;
  std::size_t messages = 0;
  for (const bool is_record : capture.order) {
    if (!is_record) {
      const krv::cap::CaptureProblem& p = capture.problems[next_problem++];
      out += std::string("line ") + std::to_string(p.line) + ": ";
      if (p.record_line != 0) {
        out += std::string("record of line ") + std::to_string(p.record_line) +
               " stops making sense: ";
      }
      out += p.what + "\n";
      continue;
    }
    const krv::cap::CaptureRecord& r = capture.records[next_record++];
    out += std::string("#") + std::to_string(next_record) + " line " + std::to_string(r.line) +
           std::string(" len=") + std::to_string(r.bytes.size()) + "\n";
    for (const std::string& line : krv::cap::DescribeDatagram(r.bytes.data(), r.bytes.size(),
                                                              krv::cap::Direction::ToServer)) {
      out += line + "\n";
      ++messages;
    }
  }
  out += std::to_string(capture.records.size()) + " datagrams, " + std::to_string(messages) +
         std::string(" messages, ") + std::to_string(capture.problems.size()) + " problems\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
