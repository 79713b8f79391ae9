/*
 * Decides whether a salt has been recorded before, using a fixed set of bit arrays sized once from
 * the environment. A salt is hashed into two numbers outside the lock; under the lock these yield
 * the bit positions to set or test. Additions go to the current array until it holds its share,
 * then the next one is wiped and takes over. RememberSalt and SaltSeen are thin wrappers around
 * the shared ring, which is built on the first call that needs it.
 */
#include "app/ss/salt_filter.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/ss/cipher.h"
#include "base/format.h"
#include "base/log.h"

namespace karvel::ss {

// One shared object built on the first call, so there is no dependence on the order in which
// globals are initialised.
const Error& ErrRepeatedSalt() {
  static const Error e = Error::New("repeated salt detected");
  return e;
}

namespace {

// The whole text must be a decimal number: "10k" stops at the k and fails. On failure out is left
// untouched.
bool ParseInt(const char* s, int64_t& out) {
  if (s == nullptr || *s == '\0') return false;
  // strtoll reports overflow through errno but does not clear it on success, so a stale value
  // would reject a good number.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  out = v;
  return true;
}

bool ParseFloat(const char* s, double& out) {
  if (s == nullptr || *s == '\0') return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s, &end);
  // strtod also accepts "inf" and "nan", which cannot serve as a rate.
  if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// Each step can be undone (a shift-xor or an odd multiplication modulo 2^64), so two different
// inputs cannot give the same output.
uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

// An unset variable keeps its default, while one set to empty text is an error. The range checks
// wait until all three values are read and are skipped when capacity is zero or less, because the
// ring is then off. Text that does not parse fails in either case.
Result<SaltFilterConfig> SaltFilterConfigFromEnv(const char* (*getenv)(const char*)) {
  SaltFilterConfig cfg;
  if (const char* v = getenv("SHADOWSOCKS_SF_CAPACITY"); v != nullptr) {
    if (!ParseInt(v, cfg.capacity)) return Fail(Errorf("invalid SHADOWSOCKS_SF_CAPACITY: {}", Quote(v)));
  }
  if (const char* v = getenv("SHADOWSOCKS_SF_FPR"); v != nullptr) {
    if (!ParseFloat(v, cfg.fpr)) return Fail(Errorf("invalid SHADOWSOCKS_SF_FPR: {}", Quote(v)));
  }
  if (const char* v = getenv("SHADOWSOCKS_SF_SLOT"); v != nullptr) {
    if (!ParseInt(v, cfg.slots)) return Fail(Errorf("invalid SHADOWSOCKS_SF_SLOT: {}", Quote(v)));
  }
  if (cfg.capacity > 0) {
    // Numbers that cannot size a filter would divide by zero or ask for unbounded memory.
    if (cfg.slots <= 0) return Fail(Errorf("invalid SHADOWSOCKS_SF_SLOT: {} (must be positive)", cfg.slots));
    if (!(cfg.fpr > 0 && cfg.fpr < 1))
      return Fail(Errorf("invalid SHADOWSOCKS_SF_FPR: {} (must be between 0 and 1)", cfg.fpr));
  }
  return cfg;
}

// A positive capacity needs positive slots and a rate between 0 and 1, as SaltFilterConfigFromEnv
// ensures; nothing is checked again here. With the defaults each of the 10 filters takes 100000
// entries at a rate of 1e-7, giving about 3.35 million bits and 23 hashes.
BloomRing::BloomRing(const SaltFilterConfig& cfg) {
  if (cfg.capacity <= 0) return;
  const auto slots = static_cast<size_t>(cfg.slots);
  // Rounds up, so a capacity smaller than the slot count still gives one entry per filter: 5 over
  // 10 slots is (5 + 9) / 10 = 1.
  per_slot_ = static_cast<size_t>((cfg.capacity + cfg.slots - 1) / cfg.slots);
  // Every lookup tests all slots, so each gets its share of the rate and the ring as a whole keeps
  // to the configured one.
  const double p = cfg.fpr / static_cast<double>(slots);
  const double ln2 = std::log(2.0);
  double m = std::ceil(-static_cast<double>(per_slot_) * std::log(p) / (ln2 * ln2));
  bits_ = std::max<size_t>(64, static_cast<size_t>(m));
  // Whole 64-bit words, so that a position taken modulo bits_ falls inside the word array.
  bits_ = (bits_ + 63) / 64 * 64;
  hashes_ = std::max<size_t>(1, static_cast<size_t>(std::lround(static_cast<double>(bits_) /
                                                                 static_cast<double>(per_slot_) * ln2)));
  filters_.assign(slots, std::vector<uint64_t>(bits_ / 64, 0));
}

// Reads no members, which is why callers run it before taking the lock. The length goes into the
// starting value so that {1} and {1, 0}, whose padded tails are equal, still differ.
void BloomRing::Positions(std::span<const uint8_t> salt, uint64_t& h1, uint64_t& h2) const {
  uint64_t a = 0x9e3779b97f4a7c15ULL ^ salt.size();
  uint64_t b = 0xc2b2ae3d27d4eb4fULL;
  size_t i = 0;
  for (; i + 8 <= salt.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, salt.data() + i, 8);
    a = Mix(a ^ w);
    b = Mix(b + w + 0x165667b19e3779f9ULL);
  }
  uint64_t tail = 0;
  for (size_t k = 0; i < salt.size(); ++i, ++k) tail |= static_cast<uint64_t>(salt[i]) << (8 * k);
  h1 = Mix(a ^ tail);
  h2 = Mix(b + tail) | 1;  // odd, so the probe sequence does not collapse
}

void BloomRing::Add(std::span<const uint8_t> salt) {
  if (!Enabled()) return;
  uint64_t h1, h2;
  Positions(salt, h1, h2);
  std::lock_guard lk(mu_);
  AddLocked(h1, h2);
}

// The lock is held across test and insertion. A salt that is found is not added again, so its age
// in the ring does not change.
bool BloomRing::TestAndAdd(std::span<const uint8_t> salt) {
  if (!Enabled()) return false;
  uint64_t h1, h2;
  Positions(salt, h1, h2);
  std::lock_guard lk(mu_);
  if (TestLocked(h1, h2)) return true;
  AddLocked(h1, h2);
  return false;
}

// The caller holds mu_. The switch comes before the insertion, so a full filter is kept until
// another salt arrives. With 10 filters of 100 entries, a switch leaves 900 older entries plus the
// new one.
void BloomRing::AddLocked(uint64_t h1, uint64_t h2) {
  if (count_ >= per_slot_) {
    current_ = (current_ + 1) % filters_.size();
    std::fill(filters_[current_].begin(), filters_[current_].end(), 0);
    count_ = 0;
  }
  auto& f = filters_[current_];
  for (size_t k = 0; k < hashes_; ++k) {
    // The sum may wrap around, which is well defined for unsigned values; TestLocked must use the
    // same formula or recorded salts would not be found.
    uint64_t bit = (h1 + k * h2) % bits_;
    f[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  ++count_;
}

bool BloomRing::Test(std::span<const uint8_t> salt) const {
  if (!Enabled()) return false;
  uint64_t h1, h2;
  Positions(salt, h1, h2);
  std::lock_guard lk(mu_);
  return TestLocked(h1, h2);
}

// The caller holds mu_. All bits must be set within one filter; bits spread over several filters
// do not count as a match.
bool BloomRing::TestLocked(uint64_t h1, uint64_t h2) const {
  for (const auto& f : filters_) {
    bool all = true;
    for (size_t k = 0; k < hashes_ && all; ++k) {
      uint64_t bit = (h1 + k * h2) % bits_;
      all = (f[bit / 64] >> (bit % 64)) & 1;
    }
    if (all) return true;
  }
  return false;
}

BloomRing& SaltFilter() {
  // The static initialiser runs once even when several threads arrive together, so later changes
  // to the environment have no effect.
  static BloomRing* ring = [] {
    auto cfg = SaltFilterConfigFromEnv([](const char* name) -> const char* { return std::getenv(name); });
    if (!cfg) log::Fatalf("salt filter configuration: {}", cfg.error());
    return new BloomRing(*cfg);  // lives until the process ends; streams may still use it then
  }();
  return *ring;
}

void RememberSalt(std::span<const uint8_t> salt) { SaltFilter().Add(salt); }

bool SaltSeen(std::span<const uint8_t> salt) { return SaltFilter().Test(salt); }

}  // namespace karvel::ss
