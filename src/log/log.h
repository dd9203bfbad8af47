// The server's log lines on standard error, each "[krvserv] " and a text,
// at one of four priorities:
//   LogFailure  a failure the operator must act on (a save that failed);
//   LogWarning  a warning or a refusal (a bound reached, input turned away);
//   LogEvent    an event of the server's life (start, handshakes and drops,
//               logins, rooms formed, matches begun, rejoins);
//   LogDetail   a per-message or per-RPC line.
//
// Guarantees: each line leaves whole in one write (a batch of whole lines
// while buffering is on), so lines written from two threads never
// interleave, and a stream that takes only part of a write (a full disk)
// gets whole lines or none: a line cut in a regular file is taken back; with ConfigureLog's `journal` set, each line
// starts with the priority prefix the journal reads ("<3>", "<4>", "<6>",
// "<7>") and is otherwise the same; with `quiet` set, LogDetail writes
// nothing. Control bytes in a line's text (a newline a client put in a
// string, say) are written as "\xNN", so one call is always one line. Before ConfigureLog, lines are written with no prefix and
// nothing is left out.
//
// The caller passes the text without the "[krvserv] " prefix and without a
// newline, and calls ConfigureLog once, before any thread but the main one
// logs.
#pragma once

#include <cstdarg>

namespace krv {

enum class LogPriority { kFailure = 3, kWarning = 4, kEvent = 6, kDetail = 7 };

struct LogSettings {
  bool journal = false;  // prefix each line with its priority
  bool quiet = false;    // leave out the per-message and per-RPC lines
  bool silent = false;   // write no line at all (benchmarks of the cores)
};

void ConfigureLog(const LogSettings& settings);

// With buffering on, lines gather in memory (up to 1 MiB, then they are
// written early) until FlushLog writes them in one write; off, each line
// is written at once. Off at start; what is gathered is written at exit.
void BufferLog(bool on);
void FlushLog();

// True when a line of this priority would be written; lets a caller skip
// building an expensive argument for a line that quiet leaves out.
bool LogEnabled(LogPriority priority);

// True when standard error is the journal's stream: JOURNAL_STREAM names the
// device and inode of descriptor 2.
bool StderrIsJournal();

void LogFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogDetail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A line without the "[krvserv] " tag, for the start-up failures that have
// always been written bare ("bad --bind", "socket: ..."): the journal's
// prefix still comes first.
void LogBare(LogPriority priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The tagged line of `priority` from a va_list the caller has started, for
// wrappers that take the format and its arguments themselves.
void LogAtV(LogPriority priority, const char* format, std::va_list args);

}  // namespace krv
