/*
 * Timestamps lines and writes them to standard error or a replaceable sink under one mutex, which
 * also guards the hooks that a fatal line runs before exit.
 */
#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

namespace karvel::log {

namespace {

struct LogState {
  std::mutex mu;
  std::function<void(std::string_view)> sink;
  std::vector<std::function<void()>> hooks;
};

LogState& State() {
  static LogState* s = new LogState();  // used until the very end of the process
  return *s;
}

std::string Prefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(State().mu);
  State().sink = std::move(sink);
}

void AddFatalHook(std::function<void()> hook) {
  std::lock_guard lk(State().mu);
  State().hooks.push_back(std::move(hook));
}

void Println(std::string_view message) {
  std::string line = Prefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lk(State().mu);
  // The sink runs with mu held, so lines never interleave, but a sink that logs or calls SetSink
  // would deadlock.
  if (State().sink) {
    State().sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

void Fatal(std::string_view message) {
  Println(message);
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lk(State().mu);
    // A copy lets the hooks run unlocked, so a hook may call Println, which takes mu itself.
    hooks = State().hooks;
  }
  for (auto& h : hooks) h();
  std::exit(1);
}

}  // namespace karvel::log
