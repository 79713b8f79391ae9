#pragma once
// The level logger: coloured, levelled lines on standard output, each
// "2006/01/02 15:04:05.000000 <tag> GID <thread>, <values...>".
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace karvel::chain::log {

inline constexpr int DebugLog = 0;
inline constexpr int InfoLog = 1;
inline constexpr int WarnLog = 2;
inline constexpr int ErrorLog = 3;
inline constexpr int FatalLog = 4;

// The seven-character tag of a level in its ANSI colour; "LEVEL<n>" without colour otherwise.
std::string LevelName(int level);

// The number of the calling thread, as printed in log lines; 0 when it cannot be read.
uint64_t GetGID();

// Where finished lines go; the default is standard output.
using Sink = std::function<Status(std::string_view)>;
Status WriteStdout(std::string_view data);

// Writes each line behind the local date and time with microseconds and a blank. Lines of
// concurrent callers go out whole, one after another.
class LineWriter {
 public:
  explicit LineWriter(Sink sink = WriteStdout) : sink_(std::move(sink)) {}
  Status Output(std::string_view line);

 private:
  Sink sink_;
};

// "YYYY/MM/DD hh:mm:ss.uuuuuu " of the local time now.
std::string TimePrefix();

class Logger {
 public:
  // Standard output, level 0 (every line), no log file.
  Logger() = default;
  Logger(int level, Sink sink) : level_(level), logger_(std::move(sink)) {}

  template <typename... Args>
  Status Output(int level, const Args&... args) {
    std::shared_lock lock(mu_);
    if (level < level_) return {};
    std::string line = fmt::format("{} GID {},", LevelName(level), GetGID());
    ((line += " ", line += fmt::format("{}", args)), ...);
    line += "\n";
    return logger_.Output(line);
  }

 private:
  std::shared_mutex mu_;
  int level_ = DebugLog;
  LineWriter logger_;
};

// The process-wide logger. Nothing sets it up, so each call below uses a fresh default logger.
extern Logger* Log;

template <typename... Args>
Status Output(Logger* logger, int level, const Args&... args) {
  if (logger == nullptr) {
    Logger fresh;
    return fresh.Output(level, args...);
  }
  return logger->Output(level, args...);
}

template <typename... Args>
Status Error(const Args&... args) {
  return Output(Log, ErrorLog, args...);
}

}  // namespace karvel::chain::log
