/*
 * Checks the code texts in two ways: a table of sample codes with their exact texts, then a count
 * over a whole range. The samples are written as bare numbers, so a changed constant fails here as
 * well as a changed text.
 */
#include "chain/errcode/errcode.h"

#include <gtest/gtest.h>

namespace karvel::chain::errcode {
namespace {

TEST(ErrCodeText, Lookups) {
  struct Case {
    ErrCode code;
    const char* text;
  };
  const Case cases[] = {
      {0, "SUCCESS"},
      {1, "INTERNAL ERROR, Duplicate transaction"},
      {42003, "VERIFY SIGNATURE ERROR"},
      {48001, "WRONG NODE TO CONNECT"},
      {45021, "INTERNAL ERROR, can not append tx to txpool"},
      {45024, "INTERNAL ERROR, DB service is unavailable"},
      {45002, ""},
      {45014, ""},
      {45020, ""},
      {-1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrCodeText(c.code), c.text) << c.code;
  int known = 0;
  // The highest constant is 48001, so this range covers the whole table; adding a code with a text
  // means raising the 36 below.
  for (ErrCode code = 0; code < 50000; ++code) known += !ErrCodeText(code).empty();
  EXPECT_EQ(known, 36);
}

}  // namespace
}  // namespace karvel::chain::errcode
