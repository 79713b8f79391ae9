#include "client/rand.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <chrono>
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

bool SecureFill(void* p, std::size_t n) {
  return RAND_bytes(static_cast<unsigned char*>(p), static_cast<int>(n)) == 1;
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
