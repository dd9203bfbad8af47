#include "log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace krv {

namespace {

std::atomic<bool> g_journal{false};
std::atomic<bool> g_quiet{false};
std::atomic<bool> g_silent{false};

constexpr char kServerTag[] = "[krvserv] ";

// Lines gathered while buffering is on, whole lines only, written out by
// FlushLog in one write. The flusher is defined after the buffer, so that
// it runs first at exit, while the buffer still exists.
constexpr std::size_t kBufferedLogBytes = 1 << 20;
std::mutex g_out_mutex;
bool g_buffered = false;
std::string g_pending;

// Writes whole lines to standard error: everything, or, when the stream
// takes only part (a full disk), the lines it took whole and nothing of
// the rest. A line cut in a regular file is taken back out of it, so the
// next line never starts in the middle of another.
void WriteWholeLines(const char* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t wrote = ::write(2, data + done, n - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  if (done == n || done == 0) return;
  std::size_t whole = done;
  while (whole > 0 && data[whole - 1] != '\n') --whole;
  if (whole == done) return;
  // The write left the offset just past the cut line's bytes, in append
  // mode too; a pipe or a socket has no offset, and keeps what it took.
  struct stat st {};
  if (::fstat(2, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const off_t end = ::lseek(2, 0, SEEK_CUR);
  const off_t keep = end - static_cast<off_t>(done - whole);
  if (end >= 0 && keep >= 0 && ::ftruncate(2, keep) == 0) (void)::lseek(2, keep, SEEK_SET);
}

void FlushLocked() {
  if (g_pending.empty()) return;
  WriteWholeLines(g_pending.data(), g_pending.size());
  g_pending.clear();
}

void Output(const char* data, std::size_t n) {
  std::lock_guard<std::mutex> lock(g_out_mutex);
  if (!g_buffered) {
    WriteWholeLines(data, n);
    return;
  }
  if (g_pending.size() + n > kBufferedLogBytes) FlushLocked();
  if (n > kBufferedLogBytes) {
    WriteWholeLines(data, n);
    return;
  }
  if (g_pending.capacity() < kBufferedLogBytes) g_pending.reserve(kBufferedLogBytes);
  g_pending.append(data, n);
}

struct FlushAtExit {
  ~FlushAtExit() { FlushLog(); }
} g_flush_at_exit;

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
    Output(line, total + 1);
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
  Output(escaped.data(), escaped.size());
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

void BufferLog(bool on) {
  std::lock_guard<std::mutex> lock(g_out_mutex);
  if (!on) FlushLocked();
  g_buffered = on;
}

void FlushLog() {
  std::lock_guard<std::mutex> lock(g_out_mutex);
  FlushLocked();
}

void ConfigureLog(const LogSettings& settings) {
  g_journal.store(settings.journal, std::memory_order_relaxed);
  g_quiet.store(settings.quiet, std::memory_order_relaxed);
  g_silent.store(settings.silent, std::memory_order_relaxed);
}

bool LogEnabled(LogPriority priority) {
  if (g_silent.load(std::memory_order_relaxed)) return false;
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

void LogAtV(LogPriority priority, const char* format, std::va_list args) {
  WriteLine(priority, kServerTag, format, args);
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
