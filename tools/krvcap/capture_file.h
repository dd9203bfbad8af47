// Reading the server's capture file: an append-only text dump, one record
// per datagram the server accepted, of the form
//
//   (empty line)
//   ### pkt n=19
//   == cap  len=19
//     0000: 07 00 00 0a 64 01 02 ...  |....d...|
//     0010: 7e 7f 20 ...              |~. |
//
// The records carry no time; their order is the order of arrival. The
// reader is a pure function over the text. It never gives up on a file: a
// record that stops making sense is reported with the line where it does,
// and reading resumes at the next "### pkt" line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace krv::cap {

struct CaptureRecord {
  std::size_t line = 0;  // 1-based line of its "### pkt" header
  std::vector<std::uint8_t> bytes;
};

struct CaptureProblem {
  std::size_t line = 0;         // 1-based line where the text stops making sense
  std::size_t record_line = 0;  // header line of the record it spoils; 0 outside records
  std::string what;
};

struct CaptureFile {
  // Records and problems, each in file order; `order` interleaves them:
  // true for the next record, false for the next problem.
  std::vector<CaptureRecord> records;
  std::vector<CaptureProblem> problems;
  std::vector<bool> order;
};

CaptureFile ParseCapture(std::string_view text);

}  // namespace krv::cap
