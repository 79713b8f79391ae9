/*
 * Formats level tags and time stamps and writes finished lines to standard output. Logger::Output
 * composes a line and passes it to LineWriter::Output, which adds the time and calls the sink
 * under one process-wide lock.
 */
#include "chain/util/log/log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace karvel::chain::log {
namespace {

// One lock for all writers, so that lines of fresh per-call loggers do not interleave either.
std::mutex& WriteMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Logger* Log = nullptr;

std::string LevelName(int level) {
  const char* color = nullptr;
  const char* name = nullptr;
  switch (level) {
    case DebugLog: color = "0;36"; name = "[DEBUG]"; break;
    case InfoLog: color = "0;32"; name = "[INFO ]"; break;
    case WarnLog: color = "0;33"; name = "[WARN ]"; break;
    case ErrorLog: color = "0;31"; name = "[ERROR]"; break;
    case FatalLog: color = "0;35"; name = "[FATAL]"; break;
    default: return fmt::format("LEVEL{}", level);
  }
  return fmt::format("\x1b[{}m{}\x1b[m", color, name);
}

uint64_t GetGID() {
  long tid = ::syscall(SYS_gettid);
  return tid > 0 ? static_cast<uint64_t>(tid) : 0;
}

Status WriteStdout(std::string_view data) {
  while (!data.empty()) {
    // write may accept just part of the data; the loop drops what was written and continues with
    // the rest.
    ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return Fail(Errorf("write /dev/stdout: {}", std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string TimePrefix() {
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  // localtime_r fills the caller's tm, whereas localtime shares one buffer between threads.
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us % 1000000);
}

Status LineWriter::Output(std::string_view line) {
  std::string out = TimePrefix();
  out += line;
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  // Taken after the line is complete, so it covers just the sink. A sink that logs through a
  // LineWriter itself would deadlock here.
  std::lock_guard lock(WriteMutex());
  return sink_(out);
}

}  // namespace karvel::chain::log
