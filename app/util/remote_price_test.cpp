/*
 * Checks the URL test against a table of texts, and the price fetch against a real HTTP server on
 * loopback. The fixture's Get runs the coroutine to its end on a runtime, so the tests read as
 * plain blocking calls. They cover accepted bodies, a body that is no price, a server that stays
 * silent and a port that can't be reached.
 */
#include "app/util/remote_price.h"

#include <chrono>

#include <gtest/gtest.h>

#include "app/util/price_server_test.h"
#include "base/runtime.h"

namespace karvel::util {
namespace {

using namespace std::chrono_literals;

TEST(IsValidUrl, OnlyAbsoluteUrlsWithSchemeAndHost) {
  struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"http://127.0.0.1:8080/price", true},
      {"https://example.com", true},
      {"http://user@host/p?q=1", true},
      {"HTTP://host", true},
      {"0.01", false},
      {"0.01,0.02", false},
      {"", false},
      {"/price", false},
      {"host/price", false},
      {"http:/price", false},
      {"http://", false},
      {"http:///price", false},
      {"mailto:someone", false},
      {"1http://host", false},
      {"http://a b/", false},
      {"http://host/\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUrl(c.text), c.valid) << c.text;
}

// Every test gets a fresh runtime and server. Members are destroyed in reverse order, so the
// server stops before the runtime goes.
class RemotePrice : public ::testing::Test {
 protected:
  Result<std::string> Get(const std::string& url, std::chrono::milliseconds timeout = kRemotePriceTimeout) {
    return rt_.RunBlocking(GetRemotePrice(Context::Background(), url, timeout));
  }
  Runtime rt_{2};
  testing::PriceServer server_;
};

// "/notfound" answers 404 with "  0.03 \r\n", so this one case shows both that the status is
// ignored and that white space goes from both ends.
TEST_F(RemotePrice, BodyIsTheTrimmedPriceWhateverTheStatus) {
  struct {
    std::string path;
    std::string price;
  } cases[] = {{"/price", "0.02"}, {"/notfound", "0.03"}, {"/two", "0.01,0.02"}};
  for (const auto& c : cases) {
    auto p = Get(server_.URL(c.path));
    ASSERT_TRUE(p) << c.path << ": " << p.error().Message();
    EXPECT_EQ(*p, c.price) << c.path;
  }
}

// An error page must not become the price: the caller falls back to its default instead.
TEST_F(RemotePrice, BodyThatIsNoPriceIsAnError) {
  auto p = Get(server_.URL("/html"));
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Message().find("invalid price"), std::string::npos) << p.error().Message();
}

// The connection is made but no answer follows, so only the timeout can end the call.
TEST_F(RemotePrice, GivesUpOnAServerThatNeverAnswers) {
  EXPECT_EQ(kRemotePriceTimeout, 10s);
  auto start = std::chrono::steady_clock::now();
  auto p = Get(server_.HangingURL(), 1s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Timeout()) << p.error().Message();
  // The lower bound shows that the call really waited for about its 1 s limit instead of failing
  // at once; 900 ms leaves room for timer inaccuracy. The wide upper bound tolerates a loaded
  // machine.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 30s);
}

// The test expects nothing to listen on port 1. Only failure is asserted, not its kind, and the 5
// s limit bounds the wait.
TEST_F(RemotePrice, UnreachableServerIsAnError) {
  auto p = Get("http://127.0.0.1:1/price", 5s);
  EXPECT_FALSE(p);
}

}  // namespace
}  // namespace karvel::util
