/*
 * Checks the level logger through its visible output: the level tags, the layout of a whole line,
 * the status handed back from the sink, and lines staying whole under several threads. Most tests
 * give Logger a lambda as its sink, so the text can be collected and matched. The last test goes
 * through the free Error function and captures stdout instead.
 */
#include "chain/util/log/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace karvel::chain::log {
namespace {

TEST(LevelLogger, LevelNames) {
  struct Case {
    int level;
    const char* name;
  };
  const Case cases[] = {
      {0, "\x1b[0;36m[DEBUG]\x1b[m"}, {1, "\x1b[0;32m[INFO ]\x1b[m"}, {2, "\x1b[0;33m[WARN ]\x1b[m"},
      {3, "\x1b[0;31m[ERROR]\x1b[m"}, {4, "\x1b[0;35m[FATAL]\x1b[m"}, {5, "LEVEL5"},
      {-1, "LEVEL-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(LevelName(c.level), c.name) << c.level;
}

TEST(LevelLogger, LineFormat) {
  std::vector<std::string> lines;
  // The sink copies the text into a string, so the checks after the calls don't depend on how long
  // the view stays valid.
  Logger logger(WarnLog, [&](std::string_view s) -> Status {
    lines.emplace_back(s);
    return {};
  });
  // A line below the logger's level counts as success and never reaches the sink, which is why two
  // lines, not three, are expected.
  ASSERT_TRUE(logger.Output(InfoLog, "dropped below the level"));
  ASSERT_TRUE(logger.Output(ErrorLog, "value", 42, Error::New("cause")));
  // With no values the line ends right after the comma, with no space before the newline.
  ASSERT_TRUE(logger.Output(9));
  ASSERT_EQ(lines.size(), 2u);
  const std::string gid = std::to_string(GetGID());
  const std::regex line(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \x1b\[0;31m\[ERROR\]\x1b\[m GID )" + gid + R"(, value 42 cause\n$)");
  EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" LEVEL9 GID " + gid + ",\n")) << lines[1];
}

TEST(LevelLogger, SinkErrorIsReturned) {
  Logger logger(DebugLog, [](std::string_view) -> Status { return Fail("closed"); });
  auto st = logger.Output(InfoLog, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "closed");
}

TEST(LevelLogger, ConcurrentLinesStayWhole) {
  std::string all;
  std::mutex mu;
  auto sink = [&](std::string_view s) -> Status {
    // Deliberately split the write, so interleaving would show if lines were not serialised.
    for (char c : s) {
      std::lock_guard lock(mu);
      all.push_back(c);
    }
    return {};
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own Logger over the one shared sink, so lines must be serialised
      // across loggers, not just within one.
      Logger logger(DebugLog, sink);
      for (int i = 0; i < 200; ++i) (void)logger.Output(InfoLog, "thread", t, "line", i);
    });
  }
  for (auto& th : threads) th.join();
  const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \x1b\[0;32m\[INFO \]\x1b\[m GID \d+, thread \d line \d+$)");
  size_t count = 0, start = 0;
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1, ++count) {
    ASSERT_TRUE(std::regex_match(all.substr(start, nl - start), line)) << all.substr(start, nl - start);
  }
  EXPECT_EQ(count, 800u);
  // After 4 x 200 lines, start must sit just past the last newline; leftover text would mean an
  // unfinished line.
  EXPECT_EQ(start, all.size());
}

TEST(LevelLogger, DefaultLoggerWritesToStdout) {
  testing::internal::CaptureStdout();
  auto st = Error("to", "stdout");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st);
  EXPECT_TRUE(out.ends_with("\x1b[0;31m[ERROR]\x1b[m GID " + std::to_string(GetGID()) + ", to stdout\n")) << out;
}

}  // namespace
}  // namespace karvel::chain::log
