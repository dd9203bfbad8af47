// What the server writes to as it runs, besides the log and the socket:
// the capture file, the pcap recording and the service manager's notify
// socket, owned together so that every way out of the server closes each
// of them once, in that order (the buffered records written out first).
// A SIGHUP reopens the two files by their configured names, so that they
// can be rotated: the old name is moved away, the signal makes the server
// close it and open the configured name afresh.
//
// Threads: the lobby thread alone.
#pragma once

#include <cstdint>
#include <string>

#include "http_server/http_server.h"
#include "main/pcap.h"
#include "main/rotating_file.h"
#include "main/service_notify.h"

namespace krv {

struct RunOutputs {
  RunOutputs() = default;
  ~RunOutputs();
  RunOutputs(const RunOutputs&) = delete;
  RunOutputs& operator=(const RunOutputs&) = delete;

  std::string capture_path;  // empty: no capture
  RotatingFile capture_file;
  RotatingFile* capture = nullptr;  // &capture_file while it records
  // The --pcap recording (it knows its path). It stays in the send path
  // when its file could not be opened, so that a reopen can start it.
  PcapWriter pcap;
  // The service manager, told of readiness, reloads, the status and, every
  // turn, that the lobby and the HTTP thread still make progress.
  ServiceNotifier notifier;
  std::uint64_t turns = 0;
};

// Opens the capture file at start, when one was asked for; one that cannot
// be opened is reported and the server runs without it.
void OpenCaptureAtStart(RunOutputs& outputs, const std::string& path, std::uint64_t limit,
                        int files);

// What a SIGHUP does, on the lobby thread between two turns: every output
// file is closed (its buffered records written out) and opened again by
// its configured name, and the HTTP thread is asked to read the page file
// again. A file that cannot be opened is reported and left closed until
// the next SIGHUP; the server goes on either way.
void ReopenOutputs(RunOutputs& outputs, HttpServer& http);

// Writes out the capture records of the turn; a write that failed has
// stopped the capture until the next reopen.
void FlushCapture(RunOutputs& outputs);

}  // namespace krv
