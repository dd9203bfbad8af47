// A budget of log lines for the lines an outside source can cause: a
// datagram, a login, a handshake. A flood of such sources must not flood
// the journal, so each kind of line gets an allowance per minute; past it,
// the lines of that minute are counted instead of written, and when the
// minute is over one line says how many were left out, with one sample
// source. A warning or failure kind has an allowance of 1, so a repeating
// fault shows once a minute; event and detail kinds have allowances no
// real crowd reaches in a minute (LogBudget's defaults), so in normal play
// every such line is written.
//
// Beside its own allowance, a line of an event or detail kind also takes
// from the allowance its priority shares among all its kinds
// (kEventLinesPerMinuteInAll, kDetailLinesPerMinuteInAll), so that a flood
// that reaches many kinds at once is held to that too. What a flood can
// cause, then: 4 event lines a second, a warning and a summary a minute per
// kind, about 5 lines a second in all with quiet; 80 detail lines a second
// more without it.
//
// Use: one LogBudget with static storage per call site (its kind), and
// LogLimited in place of LogWarning/LogEvent/LogDetail:
//
//   static LogBudget bad_connect{"bad Connect", LogPriority::kWarning};
//   LogLimited(bad_connect, peer_key, "bad Connect (peer %s)", peer_key);
//
// or, in one line, KRV_LOG_LIMITED(kWarning, "bad Connect", peer_key,
// "bad Connect (peer %s)", peer_key), which declares the static itself.
// The source is the address (and port) the line is about; empty when the
// line has none, and then the summary names no sample.
//
// FlushLogBudgets writes the summaries of minutes that have ended; the main
// loop calls it once a turn, and once more at shutdown with a time far
// ahead. Lines quiet leaves out are neither written nor counted.
//
// Thread safety: every function may be called from any thread; one mutex
// guards the budgets. A LogBudget must outlive the process's last log call
// (a static does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "log/log.h"

namespace krv {

inline constexpr double kLogBudgetWindowSeconds = 60;
// Allowance per minute of one kind, by priority.
inline constexpr std::uint32_t kWarningLinesPerMinute = 1;
inline constexpr std::uint32_t kEventLinesPerMinute = 60;
inline constexpr std::uint32_t kDetailLinesPerMinute = 240;
inline constexpr std::uint32_t kEventLinesPerMinuteInAll = 240;
inline constexpr std::uint32_t kDetailLinesPerMinuteInAll = 4800;

constexpr std::uint32_t DefaultLinesPerMinute(LogPriority priority) {
  switch (priority) {
    case LogPriority::kFailure:
    case LogPriority::kWarning: return kWarningLinesPerMinute;
    case LogPriority::kEvent: return kEventLinesPerMinute;
    case LogPriority::kDetail: return kDetailLinesPerMinute;
  }
  return kWarningLinesPerMinute;
}

// One kind of line and its state. Only the log unit touches the state.
struct LogBudget {
  constexpr LogBudget(const char* kind_name, LogPriority line_priority)
      : kind(kind_name),
        priority(line_priority),
        lines_per_minute(DefaultLinesPerMinute(line_priority)) {}
  constexpr LogBudget(const char* kind_name, LogPriority line_priority, std::uint32_t per_minute)
      : kind(kind_name), priority(line_priority), lines_per_minute(per_minute) {}
  LogBudget(const LogBudget&) = delete;
  LogBudget& operator=(const LogBudget&) = delete;

  const char* kind;  // what the summary line names the lines by
  LogPriority priority;
  std::uint32_t lines_per_minute;

  // The minute under way; window_open false when none is.
  bool window_open = false;
  double window_start = 0;
  std::uint32_t written = 0;
  std::uint64_t suppressed = 0;
  char sample[64] = {};  // the first source left out in this minute
  bool registered = false;
  LogBudget* next = nullptr;  // in the list FlushLogBudgets walks
};

// Writes the line at the budget's priority unless the kind's allowance for
// this minute is spent; then counts it, keeping `source` as the sample if it
// is the first one left out.
void LogLimited(LogBudget& budget, std::string_view source, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

double LogBudgetNow();

// Writes, for every kind whose minute ended by `now`, how many lines it
// left out; a kind that left none out writes nothing.
void FlushLogBudgets(double now = LogBudgetNow());

// Lines left out by every budget since start.
std::uint64_t LogLinesSuppressed();

// Forgets every minute under way, writing nothing: for tests, which run
// many servers in one process.
void ResetLogBudgets();

// A line under a budget of its own, declared where the line is written.
#define KRV_LOG_LIMITED(priority, kind, source, ...)                             \
  do {                                                                           \
    static ::krv::LogBudget krv_log_budget_{kind, ::krv::LogPriority::priority}; \
    ::krv::LogLimited(krv_log_budget_, source, __VA_ARGS__);                     \
  } while (false)

// The clock the budgets read, monotonic seconds (the server's one clock,
// clock/clock.h); tests set their own, and null puts back the real one.
using LogBudgetClock = double (*)();
void SetLogBudgetClock(LogBudgetClock clock);

}  // namespace krv
