#include "client/rand.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <string>
#include <thread>

namespace karvel::client {
namespace {

std::string Draw(std::size_t n) {
  auto b = RandomBytes(n);
  EXPECT_TRUE(b.has_value());
  return b ? std::string(b->begin(), b->end()) : std::string();
}

// Small draws come out of a per-thread block: across many refills, and on several threads at
// once, no draw may repeat another.
TEST(SecureRandom, DrawsNeverRepeatAcrossRefillsAndThreads) {
  constexpr int kThreads = 4;
  constexpr int kDraws = 3000;  // 3000 × 24 bytes: many blocks each
  std::array<std::set<std::string>, kThreads> seen;
  std::array<std::thread, kThreads> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads[t] = std::thread([&seen, t] {
      for (int i = 0; i < kDraws; ++i) {
        seen[t].insert(Draw(24));
        seen[t].insert(Draw(64));  // the largest pooled draw
        uint64_t v = randUint64();  // 64 bits, so that a chance repeat is out of reach
        seen[t].insert(std::string(reinterpret_cast<const char*>(&v), sizeof v));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& s : seen) {
    EXPECT_EQ(s.size(), 3u * kDraws);
    all.insert(s.begin(), s.end());
  }
  EXPECT_EQ(all.size(), 3u * kDraws * kThreads);
  EXPECT_EQ(Draw(0).size(), 0u);
  EXPECT_EQ(Draw(65).size(), 65u);  // past the pooled size, straight from the source
}

// A forked child must not hand out the bytes its parent hands out next. The fork is made from a
// thread of its own, whose block is fresh with plenty left, so that neither side would refill.
TEST(SecureRandom, ForkedChildDrawsOtherBytesThanItsParent) {
  std::string parent, child(32, '\0');
  ssize_t got = 0;
  int status = -1;
  std::thread([&] {
    Draw(24);  // this thread's block is filled before the fork
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
      close(fds[0]);
      auto b = RandomBytes(32);
      ssize_t w = b ? write(fds[1], b->data(), b->size()) : -1;
      _exit(w == 32 ? 0 : 1);
    }
    close(fds[1]);
    parent = Draw(32);
    while (got < 32) {
      ssize_t r = read(fds[0], child.data() + got, static_cast<size_t>(32 - got));
      if (r <= 0) break;
      got += r;
    }
    close(fds[0]);
    if (waitpid(pid, &status, 0) != pid) status = -1;
  }).join();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, 32);
  EXPECT_NE(parent, child);
}

}  // namespace
}  // namespace karvel::client
