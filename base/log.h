#pragma once
// The process log: lines with the "2006/01/02 15:04:05 " prefix, to standard error or a sink.
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace karvel::log {

// Replaces where lines go (nullptr: back to standard error). The sink gets whole lines with the
// prefix and the trailing newline.
void SetSink(std::function<void(std::string_view)> sink);
// Runs before a fatal line ends the process (for example to remove routes).
void AddFatalHook(std::function<void()> hook);

void Println(std::string_view message);
[[noreturn]] void Fatal(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Println(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace karvel::log
