#include "log/log.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace krv {

namespace {

std::atomic<bool> g_journal{false};
std::atomic<bool> g_quiet{false};

constexpr char kServerTag[] = "[krvserv] ";

bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// Writes the line, its body's control bytes as "\xNN": a text a client sent
// (an RPC name, a preference) can then never end the line early and start
// one of its own, with a priority prefix of its choosing under the journal.
void Emit(const char* line, std::size_t head, std::size_t total) {
  const char* const end = line + total;
  const char* const body = line + head;
  if (std::find_if(body, end, IsControl) == end) {
    std::fwrite(line, 1, total + 1, stderr);
    return;
  }
  std::string escaped(line, head);
  for (const char* c = body; c != end; ++c) {
    if (IsControl(*c)) {
      char code[5];
      std::snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned char>(*c));
      escaped += code;
    } else {
      escaped += *c;
    }
  }
  escaped += '\n';
  std::fwrite(escaped.data(), 1, escaped.size(), stderr);
}

void WriteLine(LogPriority priority, const char* tag, const char* format, std::va_list args) {
  if (!LogEnabled(priority)) return;
  // Most lines fit here; a longer one is formatted again into a string of
  // its size, so no line is ever cut.
  char small[512];
  int prefix = 0;
  if (g_journal.load(std::memory_order_relaxed)) {
    prefix = std::snprintf(small, sizeof small, "<%d>", static_cast<int>(priority));
  }
  const int head = prefix + std::snprintf(small + prefix, sizeof small - prefix, "%s", tag);
  std::va_list again;
  va_copy(again, args);
  const int body = std::vsnprintf(small + head, sizeof small - head, format, args);
  if (body < 0) {
    va_end(again);
    return;
  }
  const std::size_t total = static_cast<std::size_t>(head) + static_cast<std::size_t>(body);
  if (total + 1 < sizeof small) {
    small[total] = '\n';
    Emit(small, static_cast<std::size_t>(head), total);
  } else {
    std::string line(total + 1, '\0');
    std::memcpy(line.data(), small, static_cast<std::size_t>(head));
    std::vsnprintf(line.data() + head, static_cast<std::size_t>(body) + 1, format, again);
    line[total] = '\n';
    Emit(line.data(), static_cast<std::size_t>(head), total);
  }
  va_end(again);
}

}  // namespace

void ConfigureLog(const LogSettings& settings) {
  g_journal.store(settings.journal, std::memory_order_relaxed);
  g_quiet.store(settings.quiet, std::memory_order_relaxed);
}

bool LogEnabled(LogPriority priority) {
  return priority != LogPriority::kDetail || !g_quiet.load(std::memory_order_relaxed);
}

bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  // "DEVICE:INODE", both in decimal; anything else names no stream.
  char* end = nullptr;
  if (*stream < '0' || *stream > '9') return false;
  const std::uintmax_t device = std::strtoumax(stream, &end, 10);
  if (*end != ':' || end[1] < '0' || end[1] > '9') return false;
  const std::uintmax_t inode = std::strtoumax(end + 1, &end, 10);
  if (*end != '\0') return false;
  struct stat st {};
  if (fstat(2, &st) != 0) return false;
  return static_cast<std::uintmax_t>(st.st_dev) == device &&
         static_cast<std::uintmax_t>(st.st_ino) == inode;
}

void LogBare(LogPriority priority, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  WriteLine(priority, "", format, args);
  va_end(args);
}

#define KRV_LOG_AT(name, priority)        \
  void name(const char* format, ...) {    \
    std::va_list args;                    \
    va_start(args, format);               \
    WriteLine(priority, kServerTag, format, args);    \
    va_end(args);                         \
  }

KRV_LOG_AT(LogFailure, LogPriority::kFailure)
KRV_LOG_AT(LogWarning, LogPriority::kWarning)
KRV_LOG_AT(LogEvent, LogPriority::kEvent)
KRV_LOG_AT(LogDetail, LogPriority::kDetail)

#undef KRV_LOG_AT

}  // namespace krv
