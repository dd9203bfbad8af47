#include "main/capture.h"

#include <sys/types.h>

namespace krv {

std::string FormatCaptureRecord(const std::uint8_t* data, std::size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // A row with a four-digit offset takes at most 76 bytes: 8 for the offset, 48 of hex, 20 for the
  // text column.
  out.reserve(64 + (n / 16 + 1) * 80);
  char line[64];
  std::snprintf(line, sizeof line, "\n### pkt n=%zd\n", static_cast<ssize_t>(n));
  out += line;
  std::snprintf(line, sizeof line, "== %s  len=%zu\n", "cap", n);
  out += line;
  for (std::size_t offset = 0; offset < n; offset += 16) {
    std::snprintf(line, sizeof line, "  %04zx: ", offset);
    out += line;
    // Missing bytes become three blanks, so with n=18 the second row pads 14 places and its bar
    // still lines up.
    for (std::size_t k = 0; k < 16; ++k) {
      if (offset + k < n) {
        const std::uint8_t b = data[offset + k];
        out += kHex[b >> 4];
        out += kHex[b & 0x0f];
        out += ' ';
      } else {
        out += "   ";
      }
    }
    out += " |";
    for (std::size_t k = 0; k < 16 && offset + k < n; ++k) {
      const std::uint8_t b = data[offset + k];
      out += (b >= 0x20 && b <= 0x7e) ? static_cast<char>(b) : '.';
    }
    out += "|\n";
  }
  return out;
}

void WriteCaptureRecord(RotatingFile& file, const std::uint8_t* data, std::size_t n) {
  const std::string record = FormatCaptureRecord(data, n);
  AppendRotating(file, reinterpret_cast<const std::uint8_t*>(record.data()), record.size());
}

bool OpenCaptureFile(RotatingFile& file, const std::string& path, std::uint64_t limit,
                     int files) {
  file.path = path;
  file.label = "captura";
  file.limit = limit;
  file.files = files;
  file.truncate = false;
  file.header.clear();
  return OpenRotating(file);
}

}  // namespace krv
