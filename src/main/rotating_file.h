// A recording file of bounded size that rotates as capture tools do: once
// the next record would take the file past its limit, NAME.<files-2> moves
// to NAME.<files-1> (the oldest is dropped), ..., NAME to NAME.1, and a
// fresh NAME begins with the file's header. So at most `files` files of
// about `limit` bytes each exist; a file is larger only when one record
// alone is.
//
// Records gather in a buffer and reach the file when it fills and on
// FlushRotating, OpenRotating and CloseRotating, always whole: a record
// never straddles two files. A failed write or rotation is logged once and
// stops the recording until the next OpenRotating; the caller goes on.
// Each rotation writes one line to the log.
//
// The caller must ensure: one thread only; `path`, `limit`, `files`,
// `label` and `header` set before OpenRotating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace krv {

struct RotatingFile {
  std::string path;
  std::string label;  // how the log names it: "captura", "pcap"
  std::uint64_t limit = 0;  // bytes per file
  int files = 1;  // files kept, the live one included
  bool truncate = false;  // open fresh (true) or append to what is there
  std::vector<std::uint8_t> header;  // written at the start of each new file
  int fd = -1;  // -1 when not recording
  std::uint64_t size = 0;  // bytes in the file, buffer aside
  std::vector<std::uint8_t> buffer;
  std::uint64_t rotations = 0;
};

// Opens the path (created with mode 0600, a symbolic link refused) and
// writes the header to a file that is empty; a file already open is
// written out and closed first, so this also reopens the path after the
// operator moved it away. False with errno set when it cannot; nothing is
// logged.
bool OpenRotating(RotatingFile& file);

// Adds one record; rotates first when it would take the file past the limit.
void AppendRotating(RotatingFile& file, const std::uint8_t* data, std::size_t n);

void FlushRotating(RotatingFile& file);

void CloseRotating(RotatingFile& file);

inline bool RotatingOpen(const RotatingFile& file) { return file.fd >= 0; }

// The name of the n-th older file: NAME.n.
std::string RotatedName(const std::string& path, int n);

}  // namespace krv
