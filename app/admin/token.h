#pragma once
// Administration tokens: a ring of slots rotated on a timer, so that the current and the previous
// token are accepted.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.h"
#include "base/context.h"

namespace karvel::admin {

using SystemClock = std::chrono::system_clock;
// The clock tokens are judged by; replaceable so tests need not wait for minutes.
using NowFunc = std::function<SystemClock::time_point()>;

struct Token {
  std::string token;  // 64 lower-case hex characters
  int64_t expiresAt = 0;  // Unix seconds
  SystemClock::time_point expiry;

  bool IsValid(const std::string& text, SystemClock::time_point now) const;
};
void to_json(nlohmann::json& j, const Token& t);

Token NewToken(std::chrono::seconds lifetime, SystemClock::time_point now);

class TokenStore {
 public:
  TokenStore(std::chrono::seconds lifetime, std::chrono::seconds rotation, NowFunc now = {});
  // Rotates every rotation interval until ctx ends.
  awaitable<void> Start(Context ctx);
  void Rotate();
  Token GetCurrentToken() const;
  bool IsValid(const std::string& text) const;

 private:
  std::chrono::seconds lifetime_, rotation_;
  NowFunc now_;
  mutable std::shared_mutex mu_;
  std::vector<std::optional<Token>> slots_;
  size_t current_ = 0;
};

std::unique_ptr<TokenStore> NewTokenStore(std::chrono::seconds lifetime, std::chrono::seconds rotation,
                                          NowFunc now = {});
// The process-wide store: 600 s lifetime, 300 s rotation.
TokenStore& ProcessTokenStore();

}  // namespace karvel::admin
