#include "client/rand.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

namespace karvel::client {

namespace {

struct PseudoRand {
  std::mutex mu;
  std::mt19937_64 engine{static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count())};
};

PseudoRand& Pseudo() {
  static PseudoRand* r = new PseudoRand();
  return *r;
}

// Small draws (a nonce, an identifier) come from a per-thread block of the secure source's output:
// each draw of its own cost a lock and a fork check in the source, a few per message. Bytes are
// wiped once handed out, and a forked child starts from a fresh block.
constexpr std::size_t kPoolSize = 4096;
constexpr std::size_t kPooledDraw = 64;

std::atomic<uint64_t> forkGeneration{0};

struct SecurePool {
  std::array<unsigned char, kPoolSize> bytes{};
  std::size_t used = kPoolSize;
  uint64_t generation = 0;

  SecurePool() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); }); });
  }
  ~SecurePool() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

  bool Take(unsigned char* out, std::size_t n) {
    uint64_t gen = forkGeneration.load(std::memory_order_relaxed);
    if (gen != generation || kPoolSize - used < n) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        used = kPoolSize;
        return false;
      }
      used = 0;
      generation = gen;
    }
    std::memcpy(out, bytes.data() + used, n);
    OPENSSL_cleanse(bytes.data() + used, n);
    used += n;
    return true;
  }
};

bool SecureFill(void* p, std::size_t n) {
  auto* out = static_cast<unsigned char*>(p);
  if (n <= kPooledDraw) {
    thread_local SecurePool pool;
    return pool.Take(out, n);
  }
  return RAND_bytes(out, static_cast<int>(n)) == 1;
}

}  // namespace

std::size_t PseudoRandIndex(std::size_t n) {
  if (n == 0) return 0;
  auto& r = Pseudo();
  std::lock_guard lk(r.mu);
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(r.engine);
}

uint64_t PseudoRandUint64() {
  auto& r = Pseudo();
  std::lock_guard lk(r.mu);
  return r.engine();
}

Result<std::vector<uint8_t>> RandomBytes(std::size_t n) {
  std::vector<uint8_t> out(n);
  if (n > 0 && !SecureFill(out.data(), n)) {
    unsigned long code = ERR_get_error();
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    return Fail(std::string("secure random source failed: ") + buf);
  }
  return out;
}

uint32_t randUint32() {
  uint32_t v = 0;
  while (!SecureFill(&v, sizeof(v))) {
  }
  return v;
}

uint64_t randUint64() {
  uint64_t v = 0;
  while (!SecureFill(&v, sizeof(v))) {
  }
  return v;
}

}  // namespace karvel::client
