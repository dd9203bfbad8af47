// The packet capture file: an append-only hex dump of every datagram the
// server accepted, one record per datagram, 16 bytes per line with a
// printable-ASCII column. Nothing the server sends is captured. The file is
// appended to, and bounded as a RotatingFile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "main/rotating_file.h"

namespace krv {

// The exact text of one capture record.
std::string FormatCaptureRecord(const std::uint8_t* data, std::size_t n);

void WriteCaptureRecord(RotatingFile& file, const std::uint8_t* data, std::size_t n);

// Opens the capture file for appending, each file up to `limit` bytes and
// `files` of them kept; a file the server creates gets permission bits
// 0600, since it may hold what clients send at login. False with errno set
// on failure.
bool OpenCaptureFile(RotatingFile& file, const std::string& path, std::uint64_t limit,
                     int files);

}  // namespace krv
