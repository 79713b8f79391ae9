#pragma once
// The proxy core's own log: only when verbose, to standard error, each line with the local date
// and time and the short file name and line of the call ("2006/01/02 15:04:05 ss.cpp:42: text").
#include <functional>
#include <source_location>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace karvel::ss {

void SetVerbose(bool on);
bool Verbose();
// Replaces standard error as the destination (nullptr: back to standard error); the sink gets
// whole lines with the trailing newline.
void SetLogSink(std::function<void(std::string_view)> sink);

namespace detail {
void WriteLog(const std::source_location& loc, std::string_view message);

template <typename... Args>
struct LogFormat {
  template <typename S>
  consteval LogFormat(const S& s, std::source_location l = std::source_location::current()) : str(s), loc(l) {}
  fmt::format_string<Args...> str;
  std::source_location loc;
};
}  // namespace detail

template <typename... Args>
void Logf(detail::LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
  if (!Verbose()) return;
  detail::WriteLog(f.loc, fmt::format(f.str, std::forward<Args>(args)...));
}

}  // namespace karvel::ss
