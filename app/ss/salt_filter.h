#pragma once
// Remembers the salts this process generated and the salts of the streams and datagrams it
// received and opened, so that a peer replaying one of our own streams back at us, or anyone
// replaying a recorded stream or datagram, is refused. A ring of Bloom filters: when the newest is
// full the oldest is cleared and reused, so memory stays fixed while the most recent salts are
// always covered.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace karvel::ss {

// "repeated salt detected"
const Error& ErrRepeatedSalt();

struct SaltFilterConfig {
  int64_t capacity = 1000000;
  double fpr = 0.000001;
  int64_t slots = 10;
};

// Reads SHADOWSOCKS_SF_CAPACITY, SHADOWSOCKS_SF_FPR and SHADOWSOCKS_SF_SLOT over the defaults.
// getenv is the lookup (a parameter so that tests need not touch the process environment).
Result<SaltFilterConfig> SaltFilterConfigFromEnv(const char* (*getenv)(const char*));

class BloomRing {
 public:
  // capacity <= 0: the ring is off (remembers nothing, finds nothing).
  explicit BloomRing(const SaltFilterConfig& cfg);

  bool Enabled() const { return !filters_.empty(); }
  void Add(std::span<const uint8_t> salt);
  bool Test(std::span<const uint8_t> salt) const;
  // Test and Add in one step: true when salt was there already. Two copies of one recording that
  // arrive at once cannot both pass.
  bool TestAndAdd(std::span<const uint8_t> salt);

  // For tests: entries per filter, bits per filter and hash count.
  size_t EntriesPerSlot() const { return per_slot_; }
  size_t BitsPerSlot() const { return bits_; }
  size_t HashCount() const { return hashes_; }

 private:
  void Positions(std::span<const uint8_t> salt, uint64_t& h1, uint64_t& h2) const;
  bool TestLocked(uint64_t h1, uint64_t h2) const;
  void AddLocked(uint64_t h1, uint64_t h2);

  mutable std::mutex mu_;
  std::vector<std::vector<uint64_t>> filters_;
  size_t per_slot_ = 0;
  size_t bits_ = 0;
  size_t hashes_ = 0;
  size_t current_ = 0;
  size_t count_ = 0;  // entries in the current filter
};

// The process-wide ring, made from the environment on first use (a bad value there is fatal).
BloomRing& SaltFilter();
// Records a salt we generated.
void RememberSalt(std::span<const uint8_t> salt);
// True when salt is one this process generated.
bool SaltSeen(std::span<const uint8_t> salt);

}  // namespace karvel::ss
