#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/runtime.h"
#include "relay/geo/location.h"
#include "relay/storage/json_file.h"
#include "testing/geostand/geo_server.h"

namespace karvel::relay::geo {
namespace {

namespace fs = std::filesystem;
using geostand::GeoServer;
using geostand::Route;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/karvel-geo-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload reports a failed removal through ec instead of throwing a filesystem
    // error out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return (fs::path(path_) / name).string(); }
  // Counts direct entries only, without descending into subdirectories. A leftover temporary file
  // next to the data files therefore raises the count.
  size_t Count() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(path_), fs::directory_iterator()));
  }

 private:
  std::string path_;
};

// Collects the log lines of a test.
class LogCapture {
 public:
  LogCapture() {
    // The sink captures this, so it must be unset before the object goes away; the destructor does
    // that. The lock is needed because lines may be logged from runtime threads while the test
    // reads them.
    log::SetSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  // Returns a copy made under the lock, so callers can search or index the result while more lines
  // arrive.
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool Has(const std::string& part) {
    for (const auto& l : Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Sets access and modification time to now minus age, in whole seconds. An age of zero makes a
// file fresh again. A failed assertion here returns from this helper only; the calling test
// carries on.
void MakeStale(const std::string& path, std::chrono::hours age) {
  auto t = std::chrono::system_clock::now() - age;
  timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = std::chrono::system_clock::to_time_t(t);
  tv[0].tv_usec = tv[1].tv_usec = 0;
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

// Reads in binary mode so database bytes compare exactly. A file that can't be opened gives an
// empty string, which differs from any non-empty expected content.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Location IPRule(const char* ip) { return Location{.IP = ip}; }
Location CountryRule(const char* code) { return Location{.CountryCode = code}; }

TEST(Location, MatchTable) {
  struct Case {
    Location rule;
    Location seen;
    bool match;
  } cases[] = {
      {IPRule("10.1.2.3"), {.IP = "10.1.2.3"}, true},
      {IPRule("10.1.2.3"), {.IP = "10.1.2.4"}, false},  // a bare address is a /32
      {IPRule("10.1.0.0/16"), {.IP = "10.1.99.1"}, true},
      {IPRule("10.1.0.0/16"), {.IP = "10.2.0.1"}, false},
      {IPRule("10.1.0.0/16"), {.IP = "::ffff:10.1.0.9"}, true},
      {IPRule("2001:db8::1"), {.IP = "2001:db8::1"}, true},
      {IPRule("2001:db8::1"), {.IP = "2001:db8::2"}, false},  // a bare IPv6 address is a /128
      {IPRule("2001:db8::1"), {.IP = "2001:db8:ffff::1"}, false},
      {IPRule("2001:db8::/32"), {.IP = "2001:db8:ffff::1"}, true},
      {IPRule("2001:db8::/32"), {.IP = "10.0.0.1"}, false},
      {IPRule("10.1.0.0/16"), {.IP = "not an ip"}, false},
      {IPRule("bogus"), {.IP = "10.0.0.1"}, false},
      {CountryRule("de"), {.IP = "1.1.1.1", .CountryCode = "DE"}, true},
      {CountryRule("DE"), {.IP = "1.1.1.1", .CountryCode = "de"}, true},
      {CountryRule("DE"), {.IP = "1.1.1.1", .CountryCode = "FR"}, false},
      {CountryRule("unknown"), {.IP = "1.1.1.1", .CountryCode = "UNKNOWN"}, true},
      {Location{.Country = "Germany"}, {.IP = "1.1.1.1", .CountryCode = "DE", .Country = "Germany"}, false},
      {Location{.City = "Berlin"}, {.IP = "1.1.1.1", .City = "Berlin"}, false},
      // An IP rule decides by the IP alone, whatever country it also names.
      {Location{.IP = "10.0.0.0/8", .CountryCode = "DE"}, {.IP = "11.0.0.1", .CountryCode = "DE"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rule.Match(c.seen), c.match) << c.rule.IP << c.rule.CountryCode << " vs " << c.seen.IP << " "
                                             << c.seen.CountryCode;
  }
}

TEST(IPFilter, DecisionTable) {
  struct Case {
    const char* name;
    std::vector<Location> allow;
    std::vector<Location> deny;
    Location seen;
    bool allowed;
    // The expected texts have two spaces after "from" where the seen location has no country code,
    // because the code is printed between them.
    const char* logLine;  // nullptr: none
  } cases[] = {
      {"no rules", {}, {}, {.IP = "1.2.3.4"}, true, nullptr},
      {"empty location", {CountryRule("DE")}, {}, {}, true, nullptr},
      {"allowed network", {IPRule("1.2.0.0/16")}, {}, {.IP = "1.2.3.4"}, true, "1.2.3.4 from  passed"},
      {"outside the allowed network", {IPRule("1.2.0.0/16")}, {}, {.IP = "1.3.0.1"}, false, nullptr},
      {"deny wins over allow", {IPRule("1.2.0.0/16")}, {IPRule("1.2.3.0/24")}, {.IP = "1.2.3.4"}, false,
       "1.2.3.4 from  dropped"},
      {"deny only: others pass", {}, {IPRule("1.2.3.0/24")}, {.IP = "9.9.9.9"}, true, nullptr},
      {"deny only: denied", {}, {CountryRule("fr")}, {.IP = "9.9.9.9", .CountryCode = "FR"}, false,
       "9.9.9.9 from FR dropped"},
      {"unknown country is refused quietly", {CountryRule("DE")}, {}, {.IP = "9.9.9.9", .CountryCode = "UNKNOWN"},
       false, nullptr},
      {"empty allow rules allow", {Location{}}, {}, {.IP = "9.9.9.9"}, true, nullptr},
      {"a country-name rule never matches", {Location{.Country = "Germany"}}, {}, {.IP = "9.9.9.9", .CountryCode = "DE"},
       false, nullptr},
  };
  for (const auto& c : cases) {
    // Created anew for each row, so the line count below covers this row's decision alone.
    LogCapture logs;
    IPFilter f;
    f.Allow = c.allow;
    f.Disallow = c.deny;
    EXPECT_EQ(f.AllowLocation(c.seen), c.allowed) << c.name;
    auto lines = logs.Lines();
    if (c.logLine) {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_NE(lines[0].find(c.logLine), std::string::npos) << c.name << ": " << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0]);
    }
  }
  IPFilter f;
  EXPECT_TRUE(f.Empty());
  EXPECT_FALSE(f.NeedGeoInfo());
  // An empty rule still makes the filter non-empty, but neither it nor an IP rule needs a country
  // lookup. The city rule added next does, even though it sits in the deny list.
  f.Allow = {Location{}, IPRule("1.0.0.0/8")};
  EXPECT_FALSE(f.Empty());
  EXPECT_FALSE(f.NeedGeoInfo());
  f.Disallow = {Location{.City = "Paris"}};
  EXPECT_TRUE(f.NeedGeoInfo());

  // Goes through serialized text and back, not just through a JSON object. The empty first allow
  // rule has to survive too, which is why the IP rule is still found at index 1.
  auto back = IPFilterFromJSON(nlohmann::json::parse(ToJSON(f).dump()));
  ASSERT_EQ(back.Allow.size(), 2u);
  EXPECT_EQ(back.Allow[1].IP, "1.0.0.0/8");
  ASSERT_EQ(back.Disallow.size(), 1u);
  EXPECT_EQ(back.Disallow[0].City, "Paris");
}

// The status field is judged before the field count: "2;DE;DEU;Germany" has four fields and "0"
// has one, yet both give the status error. Only a reply with status 1 and other than four fields
// is called invalid. An empty body is no error but yields an empty location.
TEST(IP2C, ReplyTable) {
  struct Case {
    const char* body;
    const char* code;   // expected country code, when no error
    const char* error;  // expected error, or nullptr
  } cases[] = {
      {"1;DE;DEU;Germany", "DE", nullptr},
      {"", "", nullptr},
      {"0", nullptr, "get ip2c result err"},
      {"2;DE;DEU;Germany", nullptr, "get ip2c result err"},
      {"1;DE;DEU", nullptr, "invalid response from ip2c service"},
      {"1;DE;DEU;Germany;x", nullptr, "invalid response from ip2c service"},
  };
  for (const auto& c : cases) {
    auto r = ParseIP2CReply("1.2.3.4", c.body);
    if (c.error) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().Message(), c.error);
      // Error rows have a null code, so they must not reach the comparison with CountryCode below.
      continue;
    }
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->CountryCode, c.code) << c.body;
    EXPECT_EQ(r->Empty(), std::string(c.body).empty()) << c.body;
  }
}

// A stand-in serving all four sources, and a filter whose providers use it.
class GeoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = GeoServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    srv = std::move(*s);
    srv->SetAWS(geostand::AWSDocument({{"3.0.0.0/8", "mars-1"},  // not in the table: passed over
                                       {"3.5.0.0/16", "eu-west-2"},
                                       {"", "us-east-1"},
                                       {"bad-prefix", "us-east-1"}}));
    srv->SetGCP(geostand::GCPDocument({{"34.0.0.0/8", "europe-west4"}, {"35.0.0.0/8", "moon1"}}));
    auto db = geostand::CountryDBBytes({{"81.0.0.0/8", "FR"}, {"82.0.0.0/8", ""}, {"3.5.7.0/24", "US"}});
    ASSERT_TRUE(db) << db.error().Message();
    dbBytes = *db;
    srv->SetCountryDB(dbBytes);
    srv->SetIP2C("9.9.9.9", "1;CH;CHE;Switzerland");
    srv->SetIP2C("35.1.1.1", "1;JP;JPN;Japan");
    srv->SetIP2C("82.1.1.1", "1;IT;ITA;Italy");
    // Addresses without a reply of their own get "0", which the parser turns into an error.
    srv->SetIP2CDefault("0");
  }

  GeoSources Sources() const {
    GeoSources s;
    s.awsURL = srv->URL(Route::AWS);
    s.gcpURL = srv->URL(Route::GCP);
    s.countryDBURL = srv->URL(Route::CountryDB);
    s.ip2cURL = srv->URL(Route::IP2C);
    // Kept short so that the test with a hanging online query finishes soon.
    s.ip2cTimeout = std::chrono::milliseconds(500);
    return s;
  }

  IPFilter CountryFilter(bool download) {
    IPFilter f;
    // The codes are in mixed case on purpose; lookups return upper case and must still match.
    f.Allow = {CountryRule("gb"), CountryRule("NL"), CountryRule("fr"), CountryRule("ch")};
    // With download set the filter gets four providers in the order AWS, GCP, database, online
    // query; without it, only the online query.
    f.AddProvider(download, dir.path(), Sources());
    return f;
  }

  // Returns the resolved code without applying the allow rules, so a country outside the filter's
  // list, such as JP, can be checked as well.
  std::string Country(const IPFilter& f, const std::string& ip) { return rt.RunBlocking(f.GetLocation(ip)).CountryCode; }

  Runtime rt{3};
  std::unique_ptr<GeoServer> srv;
  TempDir dir;
  std::string dbBytes;
};

TEST_F(GeoFixture, ProviderChainAnswers) {
  IPFilter f = CountryFilter(true);
  ASSERT_EQ(f.GetProviders().size(), 4u);
  rt.RunBlocking(f.UpdateDataFile());
  for (const auto& p : f.GetProviders()) EXPECT_TRUE(p->Ready());
  struct Case {
    const char* ip;
    const char* code;
    bool online;  // whether the online query is asked
  } cases[] = {
      {"3.5.7.7", "GB", false},   // AWS: the unknown region before it is passed over; before the database
      {"3.9.9.9", "", false},     // only in a range of an unknown region: the database has no code for it
      {"34.1.2.3", "NL", false},  // GCP
      {"35.1.1.1", "", false},    // GCP scope not in the table
      {"81.2.3.4", "FR", false},  // the database
      {"82.1.1.1", "", false},    // a record without a code: the chain ends there
      {"2001:db8::1", "", false},
      {"not-an-ip", "UNKNOWN", false},  // every provider fails; never sent to the online query
  };
  for (const auto& c : cases) {
    // The server's counters run for the whole test, so each row compares against the value just
    // before its own lookup.
    int before = srv->Requests(Route::IP2C);
    EXPECT_EQ(Country(f, c.ip), c.code) << c.ip;
    EXPECT_EQ(srv->Requests(Route::IP2C) > before, c.online) << c.ip;
  }
  EXPECT_TRUE(rt.RunBlocking(f.AllowIP("3.5.7.7")));
  EXPECT_TRUE(rt.RunBlocking(f.AllowIP("81.9.9.9")));
  // An empty code matches none of the four country rules, so having an allow list means these two
  // addresses are refused.
  EXPECT_FALSE(rt.RunBlocking(f.AllowIP("35.1.1.1")));
  EXPECT_FALSE(rt.RunBlocking(f.AllowIP("82.1.1.1")));
}

TEST_F(GeoFixture, OnlyWhatTheRulesNeedIsAsked) {
  // IP rules only: no provider is asked, nothing is downloaded.
  IPFilter ipOnly;
  ipOnly.Allow = {IPRule("10.0.0.0/8")};
  ipOnly.AddProvider(true, dir.path(), Sources());
  LogCapture logs;
  // The filter has providers but its rules need no country, so the decision comes from the address
  // alone and the log line has no code.
  EXPECT_TRUE(rt.RunBlocking(ipOnly.AllowIP("10.1.1.1")));
  EXPECT_TRUE(logs.Has("10.1.1.1 from  passed"));
  EXPECT_FALSE(rt.RunBlocking(ipOnly.AllowIP("9.9.9.9")));
  EXPECT_EQ(srv->Requests(Route::IP2C), 0);

  // Downloads off: only the online query, and no file.
  IPFilter f = CountryFilter(false);
  ASSERT_EQ(f.GetProviders().size(), 1u);
  // With only the online provider there is nothing to download; the zero counts further down
  // confirm that this call fetched and wrote nothing.
  rt.RunBlocking(f.UpdateDataFile());
  EXPECT_TRUE(rt.RunBlocking(f.AllowIP("9.9.9.9")));
  EXPECT_EQ(srv->Requests(Route::IP2C), 1);
  EXPECT_FALSE(rt.RunBlocking(f.AllowIP("7.7.7.7")));  // "0": UNKNOWN
  EXPECT_EQ(Country(f, "35.1.1.1"), "JP");
  // Checked late on purpose: the counters cover everything since the server started, including the
  // IP-only filter above.
  EXPECT_EQ(srv->Requests(Route::AWS) + srv->Requests(Route::GCP) + srv->Requests(Route::CountryDB), 0);
  EXPECT_EQ(dir.Count(), 0u);

  // Only a parsed address goes into the query's path, in canonical form.
  int before = srv->Requests(Route::IP2C);
  EXPECT_EQ(Country(f, "9.9.9.9/../../aws-ip.json"), "UNKNOWN");
  EXPECT_EQ(Country(f, "9.9.9.9?x=1"), "UNKNOWN");
  EXPECT_EQ(srv->Requests(Route::IP2C), before);
  // Only the requested path matters here, so the result is dropped. Upper case becomes lower case
  // and the explicit zero group folds into the double colon.
  Country(f, "2001:DB8:0::1");
  EXPECT_EQ(srv->Paths(Route::IP2C).back(), "/ip2c/2001:db8::1");
}

// A reply that arrives but is unusable costs one request, while a timeout is retried up to three
// attempts in all. An empty body ends as UNKNOWN here, although the parser alone accepts it as an
// empty location.
TEST_F(GeoFixture, OnlineQueryFaults) {
  IPFilter f = CountryFilter(false);
  LogCapture logs;
  struct Case {
    const char* name;
    geostand::RouteFault fault;
    int requests;
  } cases[] = {
      {"error status with a JSON body", {.status = 500, .body = R"({"error":"down"})"}, 1},
      {"empty body", {.empty = true}, 1},
      {"hanging: three attempts, then the last error", {.hang = true}, 3},
  };
  for (const auto& c : cases) {
    srv->SetFault(Route::IP2C, c.fault);
    int before = srv->Requests(Route::IP2C);
    EXPECT_EQ(Country(f, "9.9.9.9"), "UNKNOWN") << c.name;
    EXPECT_EQ(srv->Requests(Route::IP2C) - before, c.requests) << c.name;
    // Lets go of the requests the server is still holding, so they don't carry over into the next
    // row.
    srv->ReleaseHangs();
  }
  srv->ClearFaults();
  // The same filter recovers as soon as the server does, so earlier failures for this address must
  // not be remembered.
  EXPECT_EQ(Country(f, "9.9.9.9"), "CH");
}

TEST_F(GeoFixture, DownloadsWhenMissingOrStale) {
  IPFilter f = CountryFilter(true);
  LogCapture logs;
  rt.RunBlocking(f.UpdateDataFile());
  EXPECT_TRUE(logs.Has("Updating AWS geo db"));
  EXPECT_TRUE(logs.Has("Updating GCP geo db"));
  EXPECT_TRUE(logs.Has("Updating geolite db"));
  for (const char* name : {kAWSFileName, kGCPFileName, kCountryDBFileName}) EXPECT_TRUE(fs::exists(dir.file(name)));
  // Compared inside EXPECT_TRUE so that a failure doesn't print the binary database contents.
  EXPECT_TRUE(ReadFile(dir.file(kCountryDBFileName)) == dbBytes);
  EXPECT_EQ(dir.Count(), 3u) << "no temporary file is left";

  // Fresh files are not fetched again.
  rt.RunBlocking(f.UpdateDataFile());
  EXPECT_EQ(srv->Requests(Route::AWS), 1);
  EXPECT_EQ(srv->Requests(Route::CountryDB), 1);

  // A stale file is fetched again and the new data replaces the old.
  srv->SetAWS(geostand::AWSDocument({{"3.5.0.0/16", "ap-northeast-1"}}));
  // Ages of eight and six days sit on either side of the refresh limit, so in one pass the AWS
  // list is fetched again and the GCP list is not.
  MakeStale(dir.file(kAWSFileName), std::chrono::hours(24 * 8));
  MakeStale(dir.file(kGCPFileName), std::chrono::hours(24 * 6));  // not stale yet
  rt.RunBlocking(f.UpdateDataFile());
  EXPECT_EQ(srv->Requests(Route::AWS), 2);
  EXPECT_EQ(srv->Requests(Route::GCP), 1);
  // JP instead of the earlier GB shows that the data in memory was replaced, not just the file on
  // disk.
  EXPECT_EQ(Country(f, "3.5.7.7"), "JP");

  // A second filter (another exit) with the same directory loads the files without fetching.
  IPFilter other = CountryFilter(true);
  rt.RunBlocking(other.UpdateDataFile());
  EXPECT_EQ(srv->Requests(Route::AWS), 2);
  EXPECT_EQ(Country(other, "81.1.1.1"), "FR");
}

// Failed refreshes keep the old file and the loaded data, and lookups go on answering.
TEST_F(GeoFixture, BadDownloadsKeepTheOldData) {
  IPFilter f = CountryFilter(true);
  rt.RunBlocking(f.UpdateDataFile());
  // The good list as first downloaded. It serves both as the expected file content and as what the
  // server gets back after each row.
  std::string awsText = ReadFile(dir.file(kAWSFileName));
  struct Case {
    const char* name;
    Route route;
    geostand::RouteFault fault;
    std::string body;  // served instead of the good data when not empty
  } cases[] = {
      {"range list: error page", Route::AWS, {.status = 502, .body = R"({"message":"bad gateway"})"}, ""},
      {"range list: empty body", Route::AWS, {.empty = true}, ""},
      {"range list: no prefixes", Route::AWS, {}, R"({"syncToken": "1", "createDate": "x"})"},
      {"database: error page", Route::CountryDB, {.status = 404, .body = R"({"error":"gone"})"}, ""},
      {"database: corrupt", Route::CountryDB, {}, "this is not a country database"},
      {"database: empty body", Route::CountryDB, {.empty = true}, ""},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    // Faults are set per route, so one left from a row on the other route would otherwise stay
    // active.
    srv->ClearFaults();
    srv->SetFault(c.route, c.fault);
    if (!c.body.empty()) {
      c.route == Route::AWS ? srv->SetAWS(c.body) : srv->SetCountryDB(c.body);
    }
    std::string file = dir.file(c.route == Route::AWS ? kAWSFileName : kCountryDBFileName);
    // Only the file under test is aged. That is why exactly one more request and exactly two log
    // lines can be expected.
    MakeStale(file, std::chrono::hours(24 * 40));
    int before = srv->Requests(c.route);
    rt.RunBlocking(f.UpdateDataFile());
    EXPECT_EQ(srv->Requests(c.route), before + 1) << c.name;
    EXPECT_EQ(logs.Lines().size(), 2u) << c.name << ": the update line and the error";
    // Both files and both lookups are checked in every row, so a failure on one source must not
    // disturb the other either.
    EXPECT_EQ(ReadFile(dir.file(kAWSFileName)), awsText) << c.name;
    EXPECT_TRUE(ReadFile(dir.file(kCountryDBFileName)) == dbBytes) << c.name << ": the database file changed";
    EXPECT_EQ(Country(f, "3.5.7.7"), "GB") << c.name;
    EXPECT_EQ(Country(f, "81.1.1.1"), "FR") << c.name;
    EXPECT_EQ(dir.Count(), 3u) << c.name;
    // Puts good data back on the server for the next row.
    srv->SetAWS(awsText);
    srv->SetCountryDB(dbBytes);
    MakeStale(file, std::chrono::hours(0));  // fresh again: the next case refreshes one file only
  }
}

// A database file that does not open is removed at once and fetched again by the next refresh.
TEST_F(GeoFixture, CorruptDatabaseFileIsFetchedAgain) {
  IPFilter f = CountryFilter(true);
  // The garbage file has just been written and so counts as fresh. The first refresh therefore
  // tries to open it instead of downloading, which explains the zero requests below.
  ASSERT_TRUE(storage::WriteFileAtomic(dir.file(kCountryDBFileName), "garbage", 0644));
  rt.RunBlocking(f.UpdateDataFile());
  EXPECT_EQ(srv->Requests(Route::CountryDB), 0);
  EXPECT_FALSE(fs::exists(dir.file(kCountryDBFileName)));
  // Index 2 is the database provider, after AWS and GCP.
  EXPECT_FALSE(f.GetProviders()[2]->Ready());
  // The file is now missing rather than stale, and that alone triggers the download.
  rt.RunBlocking(f.UpdateDataFile());
  EXPECT_EQ(srv->Requests(Route::CountryDB), 1);
  EXPECT_TRUE(f.GetProviders()[2]->Ready());
  EXPECT_EQ(Country(f, "81.1.1.1"), "FR");
}

// Lookups from several threads while the data is replaced again and again, and while a refresh
// hangs on its download: each lookup sees one whole version.
TEST_F(GeoFixture, LookupsDuringReplaceAndHangingRefresh) {
  IPFilter f = CountryFilter(true);
  rt.RunBlocking(f.UpdateDataFile());
  auto dbJP = geostand::CountryDBBytes({{"81.0.0.0/8", "JP"}, {"3.5.7.0/24", "US"}});
  ASSERT_TRUE(dbJP);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, done{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto aws = Country(f, "3.5.7.7");
        auto db = Country(f, "81.1.1.1");
        // Only the two served versions are acceptable. If the AWS data were briefly absent during
        // a swap, the lookup would fall through to the database and return US, which counts as
        // bad.
        if (aws != "GB" && aws != "KR") ++bad;
        if (db != "FR" && db != "JP") ++bad;
        ++done;
      }
    });
  }
  for (int round = 0; round < 6; ++round) {
    // Even rounds serve KR and JP, odd rounds GB and FR, so each refresh changes both answers.
    srv->SetAWS(geostand::AWSDocument({{"3.5.0.0/16", round % 2 ? "eu-west-2" : "ap-northeast-2"}}));
    srv->SetCountryDB(round % 2 ? dbBytes : *dbJP);
    MakeStale(dir.file(kAWSFileName), std::chrono::hours(24 * 40));
    MakeStale(dir.file(kCountryDBFileName), std::chrono::hours(24 * 40));
    rt.RunBlocking(f.UpdateDataFile());
  }
  // One download from the initial refresh plus one for each of the six rounds.
  EXPECT_EQ(srv->Requests(Route::CountryDB), 7);

  // The refresh task hangs on the database download; lookups keep answering; a stop ends it at
  // once, download and all.
  srv->SetFault(Route::CountryDB, {.hang = true});
  MakeStale(dir.file(kCountryDBFileName), std::chrono::hours(24 * 40));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The task gets its own copy of the context through c, while the filter and the runtime are used
  // by reference and must outlive it.
  auto task = std::async(std::launch::async, [&, c = ctx] { rt.RunBlocking(f.StartUpdateDataFile(c)); });
  while (srv->Hanging(Route::CountryDB) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Waiting for 20 further lookups while the download is held shows that readers aren't blocked by
  // the refresh; if they were, the wait below would not end.
  int seen = done.load();
  while (done.load() < seen + 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The stop comes before the hanging request is released, so the task can only end in time by
  // abandoning the download. The 30 seconds are just an upper limit.
  cancel();
  bool ended = task.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Must not be an ASSERT: returning here would skip the joins, and destroying a joinable
  // std::thread terminates the program.
  EXPECT_TRUE(ended) << "the refresh task did not end when stopped";
  srv->ReleaseHangs();
  task.wait();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(done.load(), 0);
}

// The refresh task refreshes at once, then sleeps; a stop during the sleep ends it at once.
TEST_F(GeoFixture, RefreshTaskEndsWhenStopped) {
  IPFilter f = CountryFilter(true);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto task = std::async(std::launch::async, [&, c = ctx] { rt.RunBlocking(f.StartUpdateDataFile(c)); });
  // The request reaching the server doesn't mean the data is loaded, so the loop then polls the
  // database provider for up to 2000 × 5 ms, about ten seconds.
  ASSERT_TRUE(srv->WaitForRequests(Route::CountryDB, 1));
  for (int i = 0; i < 2000 && !f.GetProviders()[2]->Ready(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(f.GetProviders()[2]->Ready());
  cancel();
  EXPECT_EQ(task.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  task.wait();
  // A single AWS request shows that the task ran one refresh and did not start another before it
  // was stopped.
  EXPECT_EQ(srv->Requests(Route::AWS), 1);
}

}  // namespace
}  // namespace karvel::relay::geo
