#pragma once
// Text helpers for the Go-style placeholders used in log lines and errors.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karvel {

// %q: double-quoted with special and invalid bytes escaped.
std::string Quote(std::string_view s);
// The text of Quote without the quotes: outside input made safe for one log line.
std::string EscapeForLog(std::string_view s);
// 1m30s, 1.503s, 850ms, 1.5µs, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

std::string HexEncode(std::string_view bytes);
inline std::string HexEncode(const std::vector<uint8_t>& b) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
// Upper and lower case accepted; nullopt on odd length or a non-hex digit.
std::optional<std::string> HexDecode(std::string_view hex);

// Standard alphabet with padding.
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace karvel
