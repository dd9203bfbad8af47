#include "log/log_budget.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <mutex>

#include "clock/clock.h"

namespace krv {

namespace {

std::mutex g_mutex;
LogBudget* g_budgets = nullptr;  // every budget that ever admitted or left out a line
// The earliest end of a minute that left lines out; FlushLogBudgets has
// nothing to do before it, and finds that out without the lock.
std::atomic<double> g_next_summary{std::numeric_limits<double>::infinity()};
std::atomic<std::uint64_t> g_suppressed{0};
std::atomic<LogBudgetClock> g_clock{nullptr};

// The minute a priority's kinds share, and what they wrote in it.
struct SharedWindow {
  std::uint32_t lines_per_minute;
  double start = 0;
  bool open = false;
  std::uint32_t written = 0;
};
SharedWindow g_events{kEventLinesPerMinuteInAll};
SharedWindow g_details{kDetailLinesPerMinuteInAll};

SharedWindow* SharedWindowOf(LogPriority priority) {
  switch (priority) {
    case LogPriority::kEvent: return &g_events;
    case LogPriority::kDetail: return &g_details;
    default: return nullptr;
  }
}

// Takes one line of the shared minute; false when it is spent. Lock held.
bool TakeShared(SharedWindow* window, double now) {
  if (window == nullptr) return true;
  if (!window->open || now - window->start >= kLogBudgetWindowSeconds) {
    window->open = true;
    window->start = now;
    window->written = 0;
  }
  if (window->written >= window->lines_per_minute) return false;
  ++window->written;
  return true;
}

void Write(LogPriority priority, const char* text) {
  switch (priority) {
    case LogPriority::kFailure: LogFailure("%s", text); return;
    case LogPriority::kWarning: LogWarning("%s", text); return;
    case LogPriority::kEvent: LogEvent("%s", text); return;
    case LogPriority::kDetail: LogDetail("%s", text); return;
  }
}

// Ends the budget's minute, saying what it left out. Lock held.
void CloseWindow(LogBudget& budget) {
  if (budget.suppressed > 0) {
    char line[256];
    const auto count = static_cast<unsigned long long>(budget.suppressed);
    if (budget.sample[0] != '\0') {
      std::snprintf(line, sizeof line, "%s: %llu linhas omitidas no último minuto (exemplo: %s)",
                    budget.kind, count, budget.sample);
    } else {
      std::snprintf(line, sizeof line, "%s: %llu linhas omitidas no último minuto", budget.kind,
                    count);
    }
    Write(budget.priority, line);
  }
  budget.window_open = false;
  budget.written = 0;
  budget.suppressed = 0;
  budget.sample[0] = '\0';
}

// Whether the line may be written at `now`; counts it when not. Lock held.
bool Admit(LogBudget& budget, std::string_view source, double now) {
  if (!budget.registered) {
    budget.registered = true;
    budget.next = g_budgets;
    g_budgets = &budget;
  }
  if (budget.window_open && now - budget.window_start >= kLogBudgetWindowSeconds) {
    CloseWindow(budget);
  }
  if (!budget.window_open) {
    budget.window_open = true;
    budget.window_start = now;
  }
  if (budget.written < budget.lines_per_minute &&
      TakeShared(SharedWindowOf(budget.priority), now)) {
    ++budget.written;
    return true;
  }
  if (budget.suppressed++ == 0) {
    const std::size_t length = std::min(source.size(), sizeof budget.sample - 1);
    source.copy(budget.sample, length);
    budget.sample[length] = '\0';
    const double due = budget.window_start + kLogBudgetWindowSeconds;
    if (due < g_next_summary.load(std::memory_order_relaxed)) {
      g_next_summary.store(due, std::memory_order_relaxed);
    }
  }
  g_suppressed.fetch_add(1, std::memory_order_relaxed);
  return false;
}

}  // namespace

void LogLimited(LogBudget& budget, std::string_view source, const char* format, ...) {
  if (!LogEnabled(budget.priority)) return;
  {
    const std::lock_guard<std::mutex> lock(g_mutex);
    if (!Admit(budget, source, LogBudgetNow())) return;
  }
  std::va_list args;
  va_start(args, format);
  LogAtV(budget.priority, format, args);
  va_end(args);
}

void FlushLogBudgets(double now) {
  if (now < g_next_summary.load(std::memory_order_relaxed)) return;
  const std::lock_guard<std::mutex> lock(g_mutex);
  double next = std::numeric_limits<double>::infinity();
  for (LogBudget* budget = g_budgets; budget != nullptr; budget = budget->next) {
    if (!budget->window_open || budget->suppressed == 0) continue;
    if (now - budget->window_start >= kLogBudgetWindowSeconds) {
      CloseWindow(*budget);
    } else {
      next = std::min(next, budget->window_start + kLogBudgetWindowSeconds);
    }
  }
  g_next_summary.store(next, std::memory_order_relaxed);
}

std::uint64_t LogLinesSuppressed() { return g_suppressed.load(std::memory_order_relaxed); }

void ResetLogBudgets() {
  const std::lock_guard<std::mutex> lock(g_mutex);
  for (LogBudget* budget = g_budgets; budget != nullptr; budget = budget->next) {
    budget->suppressed = 0;
    CloseWindow(*budget);
  }
  g_events.open = false;
  g_details.open = false;
  g_next_summary.store(std::numeric_limits<double>::infinity(), std::memory_order_relaxed);
}

void SetLogBudgetClock(LogBudgetClock clock) { g_clock.store(clock); }

double LogBudgetNow() {
  const LogBudgetClock clock = g_clock.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : MonotonicSeconds();
}

}  // namespace krv
