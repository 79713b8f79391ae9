// Relay selection with bandwidth measurement against local relay nodes: the download order, the
// relays that fail their download, and what the measurement files carry to the next selection.
#include <gtest/gtest.h>

#include <set>

#include "base/log.h"
#include "relay/localworld_test.h"
#include "relay/measure.h"
#include "relay/testutil_test.h"
#include "testing/geostand/geo_server.h"

namespace karvel::relay {
namespace {

using namespace std::chrono_literals;
using testutil::LocalWorld;

std::vector<std::string> Addresses(const Nodes& ns) {
  std::vector<std::string> out;
  for (auto& n : ns) out.push_back(n->Address);
  return out;
}

TEST(RelayBandwidth, RanksByDownloadRecordsFavouritesAndAvoidsAndCarriesFavouritesOver) {
  LocalWorld w;
  auto fast = w.AddRelay(2);
  auto mid = w.AddRelay(3, {.faults = {.measurementWriteDelay = 15ms}});
  auto slow = w.AddRelay(4, {.faults = {.measurementWriteDelay = 60ms}});
  // The handshake fits in the budget, the download does not.
  auto cut = w.AddRelay(5, {.faults = {.closeAfterBytes = 1500}});

  CommonSettings st;
  st.MeasurementBytesDownLink = 8192;  // 8 writes of 1024 bytes from each relay
  st.MeasureStoragePath = w.dir.string();
  auto c = w.NewEndpoint(st);
  std::vector<std::string> lines;
  std::mutex linesMu;
  log::SetSink([&](std::string_view l) {
    std::lock_guard lk(linesMu);
    lines.emplace_back(l);
  });
  auto top = w.rt.RunBlocking(c->GetTopPerformanceNodes(true, 8));
  log::SetSink(nullptr);
  ASSERT_TRUE(top) << top.error().Message();
  EXPECT_EQ(Addresses(*top), (std::vector<std::string>{fast->Address(), mid->Address(), slow->Address()}));
  for (std::size_t i = 0; i < top->size(); ++i) {
    EXPECT_GT((*top)[i]->Bandwidth, 0.f);
    EXPECT_GT((*top)[i]->Delay, 0.f);
    if (i > 0) {
      EXPECT_GE((*top)[i - 1]->Bandwidth, (*top)[i]->Bandwidth);
    }
  }
  EXPECT_EQ(fast->Stats().measurements, 1);
  EXPECT_EQ(cut->Stats().measurements, 0);
  auto logged = [&](const std::string& needle) {
    for (auto& l : lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(logged("Add favorite node: 127.0.0.2"));
  EXPECT_TRUE(logged("Add avoid node: 127.0.0.5"));
  EXPECT_TRUE(logged("Address: 127.0.0.2:" + std::to_string(fast->TCPPort()) + ", bandwidth: "));

  // What the files hold, read back as a later process would.
  {
    storage::MeasureStorage files(w.dir.string(), c->Topic());
    ASSERT_TRUE(files.Load());
    auto favs = files.FavoriteNodes().GetData();
    EXPECT_EQ(favs.size(), 3u);
    ASSERT_TRUE(favs.count("127.0.0.2"));
    const auto& f = favs.at("127.0.0.2");
    EXPECT_EQ(f.Address, fast->Address());
    EXPECT_GT(f.MinBandwidth, 0.f);
    EXPECT_GE(f.MaxBandwidth, f.MinBandwidth);
    auto md = ReadMetadata(f.Metadata);
    ASSERT_TRUE(md);
    EXPECT_EQ(md->tcp_port(), fast->TCPPort());
    auto avoid = files.AvoidNodes();
    ASSERT_EQ(avoid.size(), 1u);
    EXPECT_EQ(avoid.begin()->first, "127.0.0.0/16");
    ASSERT_TRUE(avoid.begin()->second.count("127.0.0.5"));
    EXPECT_EQ(avoid.begin()->second.at("127.0.0.5").Address, cut->Address());
  }
  w.rt.RunBlocking(c->Close());

  // The next run: the fast relay has left the topic, but its favourite entry brings it back.
  w.net->ledger()->Unsubscribe(c->Topic(), fast->Address());
  auto next = w.NewEndpoint(st);
  auto again = w.rt.RunBlocking(next->GetTopPerformanceNodes(false, 8));
  ASSERT_TRUE(again) << again.error().Message();
  auto got = Addresses(*again);
  EXPECT_TRUE(std::set<std::string>(got.begin(), got.end()).count(fast->Address()));
  EXPECT_EQ(got.size(), 4u);  // without bandwidth measurement the cut relay is still a candidate
  w.rt.RunBlocking(next->Close());
}

// With n results in, the pass stops: the relays still downloading are neither ranked nor avoided.
TEST(RelayBandwidth, EnoughResultsEndThePassWithoutBlamingTheRest) {
  LocalWorld w;
  auto fast = w.AddRelay(2);
  auto crawl = w.AddRelay(3, {.faults = {.measurementWriteDelay = 1500ms}});
  CommonSettings st;
  st.MeasurementBytesDownLink = 4096;
  st.MeasureBandwidthTimeout = 30;
  st.MeasureStoragePath = w.dir.string();
  auto c = w.NewEndpoint(st);
  const auto start = std::chrono::steady_clock::now();
  auto top = w.rt.RunBlocking(c->GetTopPerformanceNodes(true, 1));
  ASSERT_TRUE(top) << top.error().Message();
  EXPECT_EQ(Addresses(*top), std::vector<std::string>{fast->Address()});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // not the 4 x 1.5 s of the slow download
  EXPECT_TRUE(c->GetMeasureStorage()->AvoidNodes().empty());
  w.rt.RunBlocking(c->Close());
}

// One whole selection per filter, over the local ledger and relays: each filter alone drops
// exactly the relays it names.
TEST(RelaySelection, EachFilterAloneOverLocalRelays) {
  LocalWorld w;
  auto fr = w.AddRelay(2, {.price = "0.001"});
  auto jp = w.AddRelay(3, {.price = "0.001,0.002"});
  auto dear = w.AddRelay(4, {.price = "0.001,5"});  // only its exit-to-entry price is too high
  localrelay::RelayOptions inAvoided;
  inAvoided.host = "127.1.0.9";
  auto avoided = localrelay::Relay::Start(w.rt.GetExecutor(), w.net->ledger(), inAvoided);
  ASSERT_TRUE(avoided);
  w.relays.push_back(*avoided);
  const std::set<std::string> all = {fr->Address(), jp->Address(), dear->Address(), (*avoided)->Address()};

  auto geo = geostand::GeoServer::Start();
  ASSERT_TRUE(geo);
  auto db = geostand::CountryDBBytes({{"127.0.0.2/32", "FR"}, {"127.0.0.3/32", "JP"}});
  ASSERT_TRUE(db) << db.error().Message();
  (*geo)->SetAWS(geostand::AWSDocument({}));
  (*geo)->SetGCP(geostand::GCPDocument({}));
  (*geo)->SetCountryDB(*db);
  (*geo)->SetIP2CDefault("0");

  // Four relays of 127.1.0.0/16 failed their downloads in an earlier run.
  {
    storage::MeasureStorage earlier(w.dir.string(), fr->Topic());
    for (int i = 1; i <= 4; ++i) {
      std::string ip = "127.1.0." + std::to_string(i);
      earlier.AddAvoidNode(ip, {.IP = ip, .Address = "gone" + std::to_string(i)});
    }
    ASSERT_TRUE(earlier.SaveAvoidNodes());
  }

  auto select = [&](ServiceInfo info, CommonSettings st = {}) {
    if (info.MaxPrice.empty()) info.MaxPrice = "10";
    auto c = w.NewEndpoint(std::move(st), info);
    auto top = w.rt.RunBlocking(c->GetTopPerformanceNodes(false, 8));
    EXPECT_TRUE(top) << top.error().Message();
    w.rt.RunBlocking(c->Close());
    auto names = top ? Addresses(*top) : std::vector<std::string>{};
    return std::set<std::string>(names.begin(), names.end());
  };
  auto without = [&](const std::string& a) {
    auto s = all;
    s.erase(a);
    return s;
  };

  EXPECT_EQ(select({}), all);
  EXPECT_EQ(select({.MaxPrice = "0.01,1"}), without(dear->Address()));
  EXPECT_EQ(select({.VyxFilter = {{"disallow", {{{"address", jp->Address()}}}}}}), without(jp->Address()));
  EXPECT_EQ(select({.VyxFilter = {{"allow", {{{"address", jp->Address()}}}}}}), std::set<std::string>{jp->Address()});

  CommonSettings geoSettings;
  geoSettings.DownloadGeoDB = true;
  geoSettings.GeoDBPath = (w.dir / "geo").string();
  geoSettings.GeoSources.awsURL = (*geo)->URL(geostand::Route::AWS);
  geoSettings.GeoSources.gcpURL = (*geo)->URL(geostand::Route::GCP);
  geoSettings.GeoSources.countryDBURL = (*geo)->URL(geostand::Route::CountryDB);
  geoSettings.GeoSources.ip2cURL = (*geo)->URL(geostand::Route::IP2C);
  geoSettings.GeoSources.ip2cTimeout = 500ms;
  std::filesystem::create_directories(geoSettings.GeoDBPath);
  EXPECT_EQ(select({.IPFilter = {{"allow", {{{"countryCode", "fr"}}}}}}, geoSettings),
            std::set<std::string>{fr->Address()});
  EXPECT_EQ(select({.IPFilter = {{"disallow", {{{"countryCode", "FR"}}}}}}, geoSettings), without(fr->Address()));
  EXPECT_GE((*geo)->Requests(geostand::Route::CountryDB), 1);

  CommonSettings withStore;
  withStore.MeasureStoragePath = w.dir.string();
  EXPECT_EQ(select({}, withStore), without((*avoided)->Address()));
}

TEST(RelayBandwidth, DownloadTiming) {
  Runtime rt(2);
  rt.RunBlocking([]() -> awaitable<void> {
    // One read: both rates equal; several: the maximum leaves out the first read's time.
    for (uint32_t n : {1u, 100000u}) {
      auto pair = co_await testutil::MakeTcpPair();
      Bytes data(n, 9);
      auto ex = co_await asio::this_coro::executor;
      Spawn(ex, [](std::shared_ptr<Conn> c, Bytes d) -> awaitable<void> {
        co_await c->Write(asio::buffer(d.data(), 1));
        co_await SleepFor(20ms);
        if (d.size() > 1) co_await c->Write(asio::buffer(d.data() + 1, d.size() - 1));
      }(pair.acceptor, data));
      auto r = co_await BandwidthMeasurementClientContext(Context::Background(), *pair.dialer, n, 5s);
      CO_ASSERT(r);
      EXPECT_GT(r->min, 0.f);
      if (n == 1) {
        EXPECT_EQ(r->min, r->max);
      } else {
        EXPECT_GT(r->max, r->min);
      }
    }
    // A sender that stops short: the read deadline, then the context.
    auto pair = co_await testutil::MakeTcpPair();
    auto r = co_await BandwidthMeasurementClientContext(Context::Background(), *pair.dialer, 10, 100ms);
    CO_ASSERT(!r);
    EXPECT_TRUE(r.error().Message() == "i/o timeout");
    auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
    auto r2 = co_await BandwidthMeasurementClientContext(ctx, *pair.dialer, 10, 0ms);
    cancel();
    CO_ASSERT(!r2);
    EXPECT_TRUE(r2.error().Is(ErrDeadlineExceeded()));
    pair.acceptor->Close();
    auto r3 = co_await BandwidthMeasurementClientContext(Context::Background(), *pair.dialer, 10, 1s);
    CO_ASSERT(!r3);
    EXPECT_TRUE(r3.error().Is(ErrEOF()));
  }());
}

}  // namespace
}  // namespace karvel::relay
