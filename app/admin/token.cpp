/*
 * Issues random hex tokens with a fixed lifetime and keeps several at once, so a caller holding an
 * older one is not cut off by a rotation. Start wakes once per interval and calls Rotate, which
 * writes under an exclusive lock; readers share that lock and try the filled slots until one
 * accepts the text.
 */
#include "app/admin/token.h"

#include <mutex>

#include <sodium.h>

#include "base/format.h"

namespace karvel::admin {

bool Token::IsValid(const std::string& text, SystemClock::time_point now) const {
  // Without the empty check an empty token would match an empty text. Equal sizes also keep the
  // comparison below inside both buffers.
  if (token.size() != text.size() || token.empty()) return false;
  // Compared in constant time: the text comes from outside.
  if (sodium_memcmp(token.data(), text.data(), token.size()) != 0) return false;
  return now < expiry;
}

void to_json(nlohmann::json& j, const Token& t) { j = nlohmann::json{{"token", t.token}, {"expiresAt", t.expiresAt}}; }

Token NewToken(std::chrono::seconds lifetime, SystemClock::time_point now) {
  unsigned char buf[32];
  if (sodium_init() < 0) std::abort();
  randombytes_buf(buf, sizeof buf);
  Token t;
  t.token = HexEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
  t.expiry = now + lifetime;
  t.expiresAt = std::chrono::duration_cast<std::chrono::seconds>(t.expiry.time_since_epoch()).count();
  return t;
}

TokenStore::TokenStore(std::chrono::seconds lifetime, std::chrono::seconds rotation, NowFunc now)
    : lifetime_(lifetime), rotation_(rotation), now_(now ? std::move(now) : NowFunc([] { return SystemClock::now(); })) {
  // Gives enough slots that a token has expired before its slot is reused: 600 / 300 + 1 = 3, so
  // one made at 0 s is overwritten at 900 s. The max avoids dividing by a zero rotation.
  size_t n = static_cast<size_t>(lifetime.count() / std::max<int64_t>(1, rotation.count())) + 1;
  slots_.resize(n);
  slots_[0] = NewToken(lifetime_, now_());
}

awaitable<void> TokenStore::Start(Context ctx) {
  // g++ 12 miscompiles a co_await in a loop condition: keep it a plain statement.
  for (;;) {
    auto sleep = SleepFor(rotation_, ctx);
    bool slept = co_await std::move(sleep);
    if (!slept) break;
    Rotate();
  }
}

void TokenStore::Rotate() {
  std::unique_lock lk(mu_);
  current_ = (current_ + 1) % slots_.size();
  slots_[current_] = NewToken(lifetime_, now_());
}

Token TokenStore::GetCurrentToken() const {
  std::shared_lock lk(mu_);
  // The constructor fills slot 0 and Rotate fills each slot it moves to, so the current one holds
  // a token.
  return *slots_[current_];
}

bool TokenStore::IsValid(const std::string& text) const {
  auto now = now_();
  std::shared_lock lk(mu_);
  for (auto& s : slots_) {
    if (s && s->IsValid(text, now)) return true;
  }
  return false;
}

std::unique_ptr<TokenStore> NewTokenStore(std::chrono::seconds lifetime, std::chrono::seconds rotation, NowFunc now) {
  return std::make_unique<TokenStore>(lifetime, rotation, std::move(now));
}

TokenStore& ProcessTokenStore() {
  static TokenStore* store = new TokenStore(std::chrono::seconds(600), std::chrono::seconds(300));
  return *store;
}

}  // namespace karvel::admin
