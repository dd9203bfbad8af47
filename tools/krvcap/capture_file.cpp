/*
 * Turns the text of a capture into records and problems in a single pass. Lines hands out one line
 * at a time with its number, ParseCapture checks a record's two head lines and then gives each
 * dump line to ParseDumpLine, which appends the bytes to the record. A record is kept only if all
 * its lines pass; the first fault discards it and becomes a problem. Reading then looks for the
 * next header, so the current line must stay available whenever it could be that header.
 */
#include "krvcap/capture_file.h"

#include <charconv>

namespace krv::cap {

namespace {

constexpr std::size_t kMaxDatagram = 65536;
constexpr std::string_view kRecordHead = "### pkt n=";
constexpr std::string_view kLabelHead = "== cap  len=";

bool ParseDecimal(std::string_view text, std::size_t& value) {
  // Twelve digits keep the value within 64 bits. The value counts only when the result is true:
  // for "19x" from_chars stores 19, and the check on the end then rejects the text.
  if (text.empty() || text.size() > 12) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Capital letters give -1, so a byte written as 7E is a fault.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One dump line for the bytes at `offset`, `count` of them:
// "  %04zx: " + count pairs "xx " + padding + " |" + printable column + "|".
// Appends the bytes, or returns a description of the first fault.
std::string ParseDumpLine(std::string_view line, std::size_t offset, std::size_t count,
                          std::vector<std::uint8_t>& bytes) {
  if (line.size() < 2 || line.substr(0, 2) != "  ") return "a dump line starts with two spaces";
  const std::size_t colon = line.find(": ", 2);
  if (colon == std::string_view::npos) return "no offset on the dump line";
  std::size_t got_offset = 0;
  const std::string_view offset_text = line.substr(2, colon - 2);
  const auto [end, ec] =
      std::from_chars(offset_text.data(), offset_text.data() + offset_text.size(), got_offset, 16);
  if (ec != std::errc() || end != offset_text.data() + offset_text.size() ||
      offset_text.size() < 4) {
    return "the offset is not hexadecimal";
  }
  if (got_offset != offset) {
    return "offset " + std::string(offset_text) + " where " + std::to_string(offset) +
           " (decimal) was due";
  }
  std::size_t pos = colon + 2;
  std::vector<std::uint8_t> line_bytes;
  // All 16 columns are walked even on a short last line, because the printable column starts after
  // the padding. With a count of 3, columns 3 to 15 must each be three spaces.
  for (std::size_t k = 0; k < 16; ++k) {
    if (line.size() < pos + 3) return "the line ends inside the hex columns";
    const std::string_view cell = line.substr(pos, 3);
    if (k < count) {
      const int hi = HexDigit(cell[0]);
      const int lo = HexDigit(cell[1]);
      if (hi < 0 || lo < 0 || cell[2] != ' ') {
        return std::string("hex column ") + std::to_string(k) + " is \"" + std::string(cell) + "\"";
      }
      line_bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    } else if (cell != "   ") {
      return std::string("hex column ") + std::to_string(k) +
             " holds a byte past the record's length";
    }
    pos += 3;
  }
  const std::string_view rest = line.substr(pos);
  // The 3 stands for the space and the two bars. For the bytes 7e 7f 20 the rest is " |~. |", six
  // characters long.
  if (rest.size() != count + 3 || rest.substr(0, 2) != " |" || rest.back() != '|') {
    return std::string("the printable column does not match the line's ") + std::to_string(count) +
           " bytes";
  }
  // The printable column repeats the bytes, so comparing the two finds damage that still looks
  // like valid hex.
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint8_t b = line_bytes[k];
    const char expect = (b >= 0x20 && b <= 0x7e) ? static_cast<char>(b) : '.';
    if (rest[2 + k] != expect) {
      return std::string("the printable column disagrees with hex column ") + std::to_string(k);
    }
  }
  // Bytes are handed over only once the whole line has passed, so a faulty line adds none.
  bytes.insert(bytes.end(), line_bytes.begin(), line_bytes.end());
  return "";
}

struct Lines {
  std::string_view text;
  std::size_t pos = 0;
  std::size_t number = 0;  // of the line last taken

  bool Next(std::string_view& line) {
    if (pos >= text.size()) return false;
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    line = text.substr(pos, end - pos);
    // A file with CRLF line ends reads the same as one with plain line feeds.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // On a last line without a line feed this moves pos one past the size, which the test at the
    // top accepts as the end. When Next returns false, line and number keep their old values.
    pos = end + 1;
    ++number;
    return true;
  }
};

}  // namespace

CaptureFile ParseCapture(std::string_view text) {
  CaptureFile file;
  Lines lines{text};
  // Every problem also adds its false to order, which keeps the interleaving in step with the two
  // lists.
  const auto problem = [&file](std::size_t line, std::size_t record_line, std::string what) {
    file.problems.push_back({line, record_line, std::move(what)});
    file.order.push_back(false);
  };

  std::string_view line;
  bool have_line = lines.Next(line);
  bool in_stray_text = false;  // one report for a run of lines outside records
  while (have_line) {
    if (line.empty()) {
      have_line = lines.Next(line);
      continue;
    }
    if (line.substr(0, kRecordHead.size()) != kRecordHead) {
      if (!in_stray_text) problem(lines.number, 0, "text outside any record, skipped");
      in_stray_text = true;
      have_line = lines.Next(line);
      continue;
    }
    in_stray_text = false;
    const std::size_t record_line = lines.number;
    std::size_t n = 0;
    // Read the record; on a fault, report it and resume at the next header.
    std::string fault;
    std::size_t fault_line = record_line;
    CaptureRecord record{record_line, {}};
    if (!ParseDecimal(line.substr(kRecordHead.size()), n)) {
      fault = "the datagram size is not a number";
    } else if (n == 0 || n > kMaxDatagram) {
      fault =
          std::string("a datagram of ") + std::to_string(n) + " bytes cannot have been captured";
    } else if (!lines.Next(line)) {
      fault = "the file ends after the record's first line";
      // The failed Next did not count a line, so the missing one is the next number.
      fault_line = lines.number + 1;
    } else {
      fault_line = lines.number;
      std::size_t label_n = 0;
      if (line.substr(0, kLabelHead.size()) != kLabelHead ||
          !ParseDecimal(line.substr(kLabelHead.size()), label_n)) {
        fault = "\"== cap  len=\" expected";
      } else if (label_n != n) {
        fault = std::string("len=") + std::to_string(label_n) +
                " disagrees with n=" + std::to_string(n);
      }
      // A fault in the label skips this loop. For n=19 it runs with offset 0 for 16 bytes and
      // offset 16 for the remaining 3.
      for (std::size_t offset = 0; fault.empty() && offset < n; offset += 16) {
        if (!lines.Next(line)) {
          fault = std::string("the file ends after ") + std::to_string(offset) + " of " +
                  std::to_string(n) + " bytes";
          fault_line = lines.number + 1;
          break;
        }
        fault_line = lines.number;
        fault = ParseDumpLine(line, offset, n - offset < 16 ? n - offset : 16, record.bytes);
      }
    }
    if (fault.empty()) {
      file.records.push_back(std::move(record));
      file.order.push_back(true);
      have_line = lines.Next(line);
      continue;
    }
    problem(fault_line, record_line, fault);
    // Resume at the next record header, which may be the faulty line itself.
    if (fault_line != record_line && lines.number == fault_line &&
        line.substr(0, kRecordHead.size()) == kRecordHead) {
      continue;
    }
    have_line = lines.Next(line);
    while (have_line && line.substr(0, kRecordHead.size()) != kRecordHead) {
      have_line = lines.Next(line);
    }
  }
  return file;
}

}  // namespace krv::cap
