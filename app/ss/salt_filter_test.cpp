/*
 * Checks how the salt ring is configured, sized, filled and recycled. Configuration cases go
 * through a fake environment lookup backed by a map that each case installs and removes. The ring
 * tests use reproducible salts, so a salt can be regenerated from its index instead of being
 * stored. The last test covers the process-wide ring, whose failure ends the process and therefore
 * has to happen in a child.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

#include "app/ss/salt_filter.h"

namespace karvel::ss {
namespace {

// A global because the lookup parameter is a plain function pointer, which cannot carry captured
// state.
std::map<std::string, std::string>* g_env = nullptr;

// The returned pointer belongs to the map's string, so the map must outlive the parsing. g_env
// must be set before the call.
const char* FakeEnv(const char* name) {
  auto it = g_env->find(name);
  return it == g_env->end() ? nullptr : it->second.c_str();
}

std::array<uint8_t, 32> SaltOf(uint64_t i) {
  std::array<uint8_t, 32> s{};
  // Distinct, deterministic, and spread over every byte.
  uint64_t x = i * 0x9e3779b97f4a7c15ULL + 12345;
  // A shift-xor generator stays at zero once there; the added constant above keeps index 0 from
  // starting at zero.
  for (auto& b : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  return s;
}

TEST(SaltFilterTest, ConfigFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    bool ok;
    int64_t capacity;
    double fpr;
    int64_t slots;
  };
  // In failing cases the expected numbers are not looked at. The case with capacity -3 and 0 slots
  // succeeds because a ring that is off needs no valid slot count, whereas 0 slots alone fails
  // against the default capacity.
  const Case cases[] = {
      {{}, true, 1000000, 0.000001, 10},
      {{{"SHADOWSOCKS_SF_CAPACITY", "5000"}, {"SHADOWSOCKS_SF_FPR", "0.01"}, {"SHADOWSOCKS_SF_SLOT", "4"}},
       true, 5000, 0.01, 4},
      {{{"SHADOWSOCKS_SF_CAPACITY", "0"}}, true, 0, 0.000001, 10},
      {{{"SHADOWSOCKS_SF_CAPACITY", "-3"}, {"SHADOWSOCKS_SF_SLOT", "0"}}, true, -3, 0.000001, 0},
      {{{"SHADOWSOCKS_SF_CAPACITY", "lots"}}, false, 0, 0, 0},
      {{{"SHADOWSOCKS_SF_CAPACITY", "10k"}}, false, 0, 0, 0},
      {{{"SHADOWSOCKS_SF_FPR", "low"}}, false, 0, 0, 0},
      {{{"SHADOWSOCKS_SF_SLOT", ""}}, false, 0, 0, 0},
      {{{"SHADOWSOCKS_SF_SLOT", "0"}}, false, 0, 0, 0},
      {{{"SHADOWSOCKS_SF_FPR", "0"}}, false, 0, 0, 0},
      {{{"SHADOWSOCKS_SF_FPR", "1.5"}}, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    g_env = &env;
    auto cfg = SaltFilterConfigFromEnv(&FakeEnv);
    // env dies at the end of this iteration, so the global must not keep pointing at it.
    g_env = nullptr;
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    SCOPED_TRACE(label);
    ASSERT_EQ(cfg.has_value(), c.ok);
    if (!c.ok) {
      // The message has to name the variable at fault; the shared prefix is enough for all three.
      EXPECT_NE(cfg.error().Message().find("SHADOWSOCKS_SF_"), std::string::npos);
      continue;
    }
    EXPECT_EQ(cfg->capacity, c.capacity);
    EXPECT_DOUBLE_EQ(cfg->fpr, c.fpr);
    EXPECT_EQ(cfg->slots, c.slots);
  }
}

TEST(SaltFilterTest, DefaultSizing) {
  BloomRing ring(SaltFilterConfig{});
  ASSERT_TRUE(ring.Enabled());
  EXPECT_EQ(ring.EntriesPerSlot(), 100000u);
  // Each of the ten filters carries a tenth of the rate: about 33.5 bits per entry, 23 hashes.
  EXPECT_GE(ring.BitsPerSlot(), 3350000u);
  // The bounds leave room for rounding: 100000 entries at about 33.55 bits come to roughly
  // 3355000.
  EXPECT_LE(ring.BitsPerSlot(), 3360000u);
  EXPECT_EQ(ring.HashCount(), 23u);
}

TEST(SaltFilterTest, RemembersAndForgetsTheOldest) {
  // Ten filters of 100 entries. The 1000 additions fill them exactly, and since recycling waits
  // for the next addition, nothing has been dropped yet.
  BloomRing ring(SaltFilterConfig{.capacity = 1000, .fpr = 0.0001, .slots = 10});
  for (uint64_t i = 0; i < 1000; ++i) ring.Add(SaltOf(i));
  for (uint64_t i = 0; i < 1000; ++i) ASSERT_TRUE(ring.Test(SaltOf(i))) << i;
  int false_hits = 0;
  // The salts are fixed, so this count does not vary from run to run.
  for (uint64_t i = 100000; i < 110000; ++i) false_hits += ring.Test(SaltOf(i));
  EXPECT_LE(false_hits, 5);  // expected about one in 10000 lookups

  // One more salt starts a new filter in place of the oldest: its 100 salts are gone, the rest stay.
  ring.Add(SaltOf(1000));
  int forgotten = 0;
  for (uint64_t i = 0; i < 100; ++i) forgotten += !ring.Test(SaltOf(i));
  // Not 100, because a dropped salt may still match by chance on bits set by others. The opposite
  // error cannot occur, so the salts still held are checked strictly.
  EXPECT_GE(forgotten, 95);
  for (uint64_t i = 100; i <= 1000; ++i) ASSERT_TRUE(ring.Test(SaltOf(i))) << i;
}

TEST(SaltFilterTest, ZeroCapacityIsOff) {
  for (int64_t cap : {0, -1}) {
    // Zero slots shows that the constructor returns before it divides by the slot count.
    BloomRing ring(SaltFilterConfig{.capacity = cap, .fpr = 0.5, .slots = 0});
    EXPECT_FALSE(ring.Enabled());
    ring.Add(SaltOf(1));
    EXPECT_FALSE(ring.Test(SaltOf(1)));
  }
}

// A value that is not a number ends the process when the filter is first used.
TEST(SaltFilterDeathTest, BadEnvironmentIsFatal) {
  // This style runs the test binary afresh for the child, so the process-wide ring cannot already
  // exist there and the variable set below is the one it reads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("SHADOWSOCKS_SF_CAPACITY", "many", 1);
        auto salt = SaltOf(3);
        RememberSalt(salt);
      },
      ::testing::ExitedWithCode(1), "SHADOWSOCKS_SF_CAPACITY");
}

}  // namespace
}  // namespace karvel::ss
