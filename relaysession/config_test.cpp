/*
 * Checks MergedConfig from both ends: a null argument must yield the defaults, and in a partly
 * filled record the given values must win while a field left out keeps its default. The filters
 * are checked for identity as well as content, since the merge must copy them.
 */
#include "relaysession/config.h"

#include <gtest/gtest.h>

namespace karvel::relaysession {
namespace {

TEST(MergedConfig, ListeningFieldsTakeTheirDefaultsOrTheGivenValues) {
  auto d = MergedConfig(nullptr);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->VeskMaxPrice, "0");
  EXPECT_EQ(d->VeskTrickletFee, "");
  EXPECT_EQ(d->VeskMinTrickletFee, "0");
  // Exact comparison of doubles holds here because both sides come from the same literal with no
  // arithmetic between.
  EXPECT_EQ(d->VeskTrickletFeeRatio, 0.1);
  EXPECT_EQ(d->VeskServiceName, "reverse");
  EXPECT_EQ(d->VeskSubscriptionPrefix, "vesk_v1.");
  EXPECT_EQ(d->VeskMinBalance, "0");
  // ASSERT ends the test on a null filter, which the next check would dereference.
  ASSERT_TRUE(d->VeskIPFilter);
  EXPECT_TRUE(d->VeskIPFilter->Empty());
  ASSERT_TRUE(d->VeskVyxFilter);
  EXPECT_TRUE(d->VeskVyxFilter->Empty());

  Config given;
  given.VeskMaxPrice = "0.01,0.02";
  given.VeskTrickletFee = "0.001";
  given.VeskMinTrickletFee = "0.0001";
  given.VeskTrickletFeeRatio = 0.5;
  given.VeskServiceName = "mine";
  given.VeskMinBalance = "1";
  given.VeskDownloadGeoDB = true;
  given.VeskGeoDBPath = "/geo";
  given.VeskMeasureBandwidth = true;
  given.VeskMeasureStoragePath = "/m";
  given.VeskMeasurementBytesDownLink = 100;
  given.VeskIPFilter = std::make_shared<relay::geo::IPFilter>();
  given.VeskIPFilter->Allow.push_back(relay::geo::Location{.CountryCode = "US"});
  given.VeskVyxFilter = std::make_shared<relay::VyxFilter>();
  given.VeskVyxFilter->Disallow.push_back(relay::VyxClient{.Address = "relay.x"});
  auto m = MergedConfig(&given);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->VeskMaxPrice, "0.01,0.02");
  EXPECT_EQ(m->VeskTrickletFee, "0.001");
  EXPECT_EQ(m->VeskMinTrickletFee, "0.0001");
  EXPECT_EQ(m->VeskTrickletFeeRatio, 0.5);
  EXPECT_EQ(m->VeskServiceName, "mine");
  // The given record never sets the prefix, so the default has to come through: an empty string
  // must not replace it.
  EXPECT_EQ(m->VeskSubscriptionPrefix, "vesk_v1.");
  EXPECT_EQ(m->VeskMinBalance, "1");
  EXPECT_TRUE(m->VeskDownloadGeoDB);
  EXPECT_EQ(m->VeskGeoDBPath, "/geo");
  EXPECT_TRUE(m->VeskMeasureBandwidth);
  EXPECT_EQ(m->VeskMeasureStoragePath, "/m");
  EXPECT_EQ(m->VeskMeasurementBytesDownLink, 100);
  // The filters are records of the merged settings' own, with the given entries.
  ASSERT_TRUE(m->VeskIPFilter);
  // Comparing shared_ptrs compares addresses, so this fails if the merge hands on the caller's
  // filter, even with equal entries.
  EXPECT_NE(m->VeskIPFilter, given.VeskIPFilter);
  ASSERT_EQ(m->VeskIPFilter->Allow.size(), 1u);
  EXPECT_EQ(m->VeskIPFilter->Allow[0].CountryCode, "US");
  EXPECT_TRUE(m->VeskIPFilter->Disallow.empty());
  ASSERT_TRUE(m->VeskVyxFilter);
  EXPECT_NE(m->VeskVyxFilter, given.VeskVyxFilter);
  ASSERT_EQ(m->VeskVyxFilter->Disallow.size(), 1u);
  EXPECT_EQ(m->VeskVyxFilter->Disallow[0].Address, "relay.x");
}

}  // namespace
}  // namespace karvel::relaysession
