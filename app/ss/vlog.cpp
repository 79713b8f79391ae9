/*
 * Formats log lines and hands them to a replaceable sink, or to standard error when none is set.
 * The verbose flag is a relaxed atomic, cheap to test on each call, while one mutex guards the
 * sink and keeps lines from interleaving.
 */
#include "app/ss/vlog.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace karvel::ss {

namespace {

std::atomic<bool> g_verbose{false};

struct Sink {
  std::mutex mu;
  std::function<void(std::string_view)> fn;
};

Sink& TheSink() {
  static Sink* s = new Sink();  // lines may still be logged while the process ends
  return *s;
}

}  // namespace

void SetVerbose(bool on) { g_verbose.store(on, std::memory_order_relaxed); }
bool Verbose() { return g_verbose.load(std::memory_order_relaxed); }

void SetLogSink(std::function<void(std::string_view)> sink) {
  // Waits for a sink call in progress, so the old sink is no longer running once this returns.
  std::lock_guard lk(TheSink().mu);
  TheSink().fn = std::move(sink);
}

namespace detail {

void WriteLog(const std::source_location& loc, std::string_view message) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string_view file = loc.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string line = fmt::format("{} {}:{}: {}", stamp, file, loc.line(), message);
  if (line.back() != '\n') line += '\n';
  // Held during the sink call: a sink that logs or replaces the sink would deadlock.
  std::lock_guard lk(TheSink().mu);
  if (TheSink().fn) {
    TheSink().fn(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace detail

}  // namespace karvel::ss
