// The packet capture file: an append-only hex dump of every datagram the
// server accepted, one record per datagram, 16 bytes per line with a
// printable-ASCII column. Nothing the server sends is captured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace krv {

// The exact text of one capture record.
std::string FormatCaptureRecord(const std::uint8_t* data, std::size_t n);

void WriteCaptureRecord(std::FILE* file, const std::uint8_t* data, std::size_t n);

// Opens the capture file for appending; a file the server creates gets
// permission bits 0600, since it may hold what clients send at login.
// Returns null with errno set on failure.
std::FILE* OpenCaptureFile(const std::string& path);

}  // namespace krv
