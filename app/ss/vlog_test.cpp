/*
 * Checks through a captured log that Logf is silent unless verbose, and that a line carries stamp,
 * file, line number and text.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "app/ss/ss_testing.h"
#include "app/ss/vlog.h"

namespace karvel::ss {
namespace {

// "2006/01/02 15:04:05 " with digits where the layout has them.
bool HasStamp(const std::string& line) {
  const std::string layout = "0000/00/00 00:00:00 ";
  if (line.size() < layout.size()) return false;
  for (size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] == '0' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != layout[i]) return false;
  }
  return true;
}

TEST(VerboseLogTest, WritesOnlyWhenVerboseWithFileAndLine) {
  testing::LogCapture logs;
  SetVerbose(false);
  Logf("hidden {}", 1);
  EXPECT_EQ(logs.All(), "");

  SetVerbose(true);
  // Has to stay directly above the Logf call, whose own line number it predicts.
  const int line = __LINE__ + 1;
  Logf("shown {} {}", 2, "three");
  SetVerbose(false);
  std::string out = logs.All();
  ASSERT_TRUE(HasStamp(out)) << out;
  // The stamp takes 20 characters: 10 for the date, 8 for the time and two spaces.
  EXPECT_EQ(out.substr(20), "vlog_test.cpp:" + std::to_string(line) + ": shown 2 three\n");
}

}  // namespace
}  // namespace karvel::ss
