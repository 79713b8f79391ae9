/*
 * Checks address parsing, the JSON files, the measurement store and the HTTP client against real
 * files, threads, a second process and local servers. The tests that touch files work in a
 * temporary directory of their own, and the store runs on a fake clock, so expiry can be tested to
 * the second. Files are read and planted through plain streams, not through the code under test.
 * SharedWithAnotherProcess starts this same program again with a filter for MeasureStorageChild,
 * which skips itself in an ordinary run.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/runtime.h"
#include "relay/storage/http_get.h"
#include "relay/storage/ipnet.h"
#include "relay/storage/json_file.h"
#include "relay/storage/measure_storage.h"
#include "testing/geostand/geo_server.h"

// Needed to hand the current environment on to the spawned process.
extern char** environ;

namespace karvel::relay::storage {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The expiry times in the expected file texts derive from this value: one year on is 1731536000,
// seven days on is 1700604800.
constexpr int64_t kNow = 1700000000;
const char* kTopic = "vesk_v1.reverse";

// A file that cannot be opened reads as an empty string, so compare with the full expected text to
// notice a missing one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes in place, without a temporary file, to plant contents that the store would not produce
// itself.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A fresh directory that is removed with its contents at the end of the scope. mkdtemp fills in
// the X's in place, so the template has to be a writable array. Removal uses the error_code form
// so that a failure cannot throw from the destructor.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/karvel-storage-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return (fs::path(path_) / name).string(); }
  // Counts entries of the directory itself, so a temporary file left behind shows up.
  size_t Count() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(path_), fs::directory_iterator()));
  }

 private:
  std::string path_;
};

// A settable clock. The function it hands out shares the atomic with this object, so a later store
// to now is seen by a MeasureStorage that was built earlier.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(kNow);
  MeasureStorage::Clock fn() const {
    auto n = now;
    return [n] { return n->load(); };
  }
};

// Builds a finite node whose maximum rate is twice the minimum. An expires of 0 leaves the expiry
// for AddFavoriteNode to fill in.
FavoriteNode Fav(const std::string& ip, float minBw, int64_t expires) {
  return FavoriteNode{.IP = ip, .Address = "relay." + ip, .Metadata = "", .Delay = 10, .MinBandwidth = minBw,
                      .MaxBandwidth = minBw * 2, .ExpiresAt = expires};
}

TEST(IPNet, ParseAndContain) {
  struct Case {
    const char* cidr;
    const char* ip;
    bool contains;
    const char* canonical;
  } cases[] = {
      {"10.1.2.3/16", "10.1.200.1", true, "10.1.0.0/16"},
      {"10.1.2.3/16", "10.2.0.1", false, "10.1.0.0/16"},
      {"10.1.2.3/32", "10.1.2.3", true, "10.1.2.3/32"},
      {"0.0.0.0/0", "8.8.8.8", true, "0.0.0.0/0"},
      {"0.0.0.0/0", "::1", false, "0.0.0.0/0"},
      {"2001:db8:1::5/48", "2001:db8:1:ffff::1", true, "2001:db8:1::/48"},
      {"2001:db8:1::5/48", "2001:db8:2::1", false, "2001:db8:1::/48"},
      {"10.0.0.0/8", "::ffff:10.9.9.9", true, "10.0.0.0/8"},
      {"10.0.0.0/8", "not-an-ip", false, "10.0.0.0/8"},
  };
  for (const auto& c : cases) {
    auto net = ParseCIDR(c.cidr);
    ASSERT_TRUE(net) << c.cidr;
    EXPECT_EQ(net->String(), c.canonical) << c.cidr;
    auto ip = ParseIP(c.ip);
    // Text that does not parse counts as not contained.
    EXPECT_EQ(ip && net->Contains(*ip), c.contains) << c.cidr << " " << c.ip;
  }
  // Covers a missing or empty prefix, prefixes out of range for their family, too few octets, a
  // leading zero and a zone. The error must quote the text unchanged.
  for (const char* bad : {"10.0.0.1", "10.0.0.1/33", "::1/129", "10.0.0/8", "10.0.0.1/-1", "10.0.0.1/", "x/8",
                          "010.0.0.1/8", "fe80::1%eth0/64"}) {
    auto net = ParseCIDR(bad);
    ASSERT_FALSE(net) << bad;
    EXPECT_EQ(net.error().Message(), std::string("invalid CIDR address: ") + bad);
  }
}

// The files' layout, byte for byte: sorted keys, fields in order, four-space indent, floats in
// their shortest 32-bit form.
TEST(MeasureStorage, FileLayout) {
  TempDir dir;
  FakeClock clock;
  MeasureStorage s(dir.path(), kTopic, clock.fn());
  // With no files present the load yields empty tables, and its final saves create both files as
  // "{}".
  ASSERT_TRUE(s.Load());
  EXPECT_EQ(ReadFile(dir.file("vesk_v1.reverse.favorite-node.json")), "{}");
  EXPECT_EQ(ReadFile(dir.file("vesk_v1.reverse.avoid-node.json")), "{}");

  // 0.1f must come out as 0.1, not as the digits of its double value. The zero expiry becomes a
  // year from kNow, and the characters in the address exercise the extra escapes.
  EXPECT_TRUE(s.AddFavoriteNode("9.9.9.9", FavoriteNode{.IP = "9.9.9.9", .Address = "b<&>", .Metadata = "bWV0YQ==",
                                                        .Delay = 12.5f, .MinBandwidth = 0.1f,
                                                        .MaxBandwidth = 100.0f, .ExpiresAt = 0}));
  EXPECT_TRUE(s.AddFavoriteNode("10.0.0.1", FavoriteNode{.IP = "10.0.0.1", .Address = "a\"\n", .Metadata = "",
                                                         .Delay = 1e-7f, .MinBandwidth = 3e21f,
                                                         .MaxBandwidth = 16777216.0f, .ExpiresAt = 5}));
  ASSERT_TRUE(s.SaveFavoriteNodes());
  EXPECT_EQ(ReadFile(s.FavoriteFilePath()), R"({
    "10.0.0.1": {
        "ip": "10.0.0.1",
        "address": "a\"\n",
        "metadata": "",
        "delay": 1e-7,
        "minBandwidth": 3e+21,
        "maxBandwidth": 16777216,
        "expiredAt": 5
    },
    "9.9.9.9": {
        "ip": "9.9.9.9",
        "address": "b\u003c\u0026\u003e",
        "metadata": "bWV0YQ==",
        "delay": 12.5,
        "minBandwidth": 0.1,
        "maxBandwidth": 100,
        "expiredAt": 1731536000
    }
})");

  // A zero mask takes the IPv4 default of 16, while the next node keeps its own 24. Two nearby
  // addresses therefore end up in two subnets.
  s.AddAvoidNode("1.2.3.4", AvoidNode{.IP = "1.2.3.4", .MaskSize = 0, .Address = "x", .ExpiresAt = 0});
  s.AddAvoidNode("1.2.9.9", AvoidNode{.IP = "1.2.9.9", .MaskSize = 24, .Address = "y", .ExpiresAt = 7});
  ASSERT_TRUE(s.SaveAvoidNodes());
  EXPECT_EQ(ReadFile(s.AvoidFilePath()), R"({
    "1.2.0.0/16": {
        "1.2.3.4": {
            "ip": "1.2.3.4",
            "maskSize": 16,
            "address": "x",
            "expiredAt": 1700604800
        }
    },
    "1.2.9.0/24": {
        "1.2.9.9": {
            "ip": "1.2.9.9",
            "maskSize": 24,
            "address": "y",
            "expiredAt": 7
        }
    }
})");
  // New files get 0666 less the creation mask.
  mode_t mask = umask(0);
  // umask can be read only by setting it, so the old value is put back at once.
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat(s.FavoriteFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

// A second process (this test program again) reads what the first wrote and adds its own entry,
// which the first then sees at its next load.
TEST(MeasureStorage, SharedWithAnotherProcess) {
  TempDir dir;
  FakeClock clock;
  MeasureStorage s(dir.path(), kTopic, clock.fn());
  ASSERT_TRUE(s.Load());
  ASSERT_TRUE(s.AddFavoriteNode("1.1.1.1", Fav("1.1.1.1", 0.25f, kNow + 100)));
  ASSERT_TRUE(s.SaveFavoriteNodes());
  // Four addresses in one /16, just enough for the child to see the subnet as avoided.
  for (const char* ip : {"5.6.1.1", "5.6.2.2", "5.6.3.3", "5.6.4.4"}) s.AddAvoidNode(ip, AvoidNode{.IP = ip});
  ASSERT_TRUE(s.SaveAvoidNodes());

  // The child learns the directory from its environment; env holds a pointer into this string,
  // which has to live until the spawn.
  std::string envDir = std::string("KARVEL_STORAGE_CHILD_DIR=") + dir.path();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(envDir.data());
  // The argument and environment arrays must end with a null pointer.
  env.push_back(nullptr);
  // Linux link to the running program, so the child is the same binary.
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=MeasureStorageChild.ReadsAndAdds";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A failed check in the child makes its exit status non-zero.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second process failed";

  // Load replaces the table in memory with the file's contents, which by now include the child's
  // entry.
  ASSERT_TRUE(s.Load());
  auto favs = s.FavoriteNodes().GetData();
  // Two entries prove that the child really ran: a skipped child would also exit with 0 but would
  // have added nothing.
  ASSERT_EQ(favs.size(), 2u);
  EXPECT_EQ(favs.at("2.2.2.2").MinBandwidth, 0.75f);
  EXPECT_EQ(favs.at("1.1.1.1").MinBandwidth, 0.25f);
}

// The child half of SharedWithAnotherProcess. Without the environment variable there is no
// directory to look at, so it skips.
TEST(MeasureStorageChild, ReadsAndAdds) {
  const char* dir = std::getenv("KARVEL_STORAGE_CHILD_DIR");
  if (!dir) GTEST_SKIP() << "run by SharedWithAnotherProcess";
  FakeClock clock;
  MeasureStorage s(dir, kTopic, clock.fn());
  ASSERT_TRUE(s.Load());
  auto favs = s.FavoriteNodes().GetData();
  ASSERT_EQ(favs.size(), 1u);
  const auto& f = favs.at("1.1.1.1");
  EXPECT_EQ(f.IP, "1.1.1.1");
  EXPECT_EQ(f.Address, "relay.1.1.1.1");
  EXPECT_EQ(f.Delay, 10.0f);
  EXPECT_EQ(f.MinBandwidth, 0.25f);
  EXPECT_EQ(f.MaxBandwidth, 0.5f);
  EXPECT_EQ(f.ExpiresAt, kNow + 100);
  auto cidrs = s.GetAvoidCIDR();
  ASSERT_EQ(cidrs.size(), 1u);
  EXPECT_EQ(cidrs[0].String(), "5.6.0.0/16");
  // Holds across the processes because each fake clock starts at the same kNow.
  EXPECT_EQ(s.AvoidNodes().at("5.6.0.0/16").at("5.6.3.3").ExpiresAt, kNow + kAvoidExpireSeconds);
  ASSERT_TRUE(s.AddFavoriteNode("2.2.2.2", Fav("2.2.2.2", 0.75f, kNow + 100)));
  ASSERT_TRUE(s.SaveFavoriteNodes());
}

// Plants a favourites file, loads it and compares both the table and the rewritten file. Unusable
// text gives an empty table, a missing expiry reads as 0 and is expired, and the limit is exact:
// kNow stays, kNow - 1 goes.
TEST(MeasureStorage, LoadRepairsAndExpires) {
  struct Case {
    const char* name;
    std::string favoriteText;
    std::vector<std::string> kept;
    std::string rewritten;  // empty: the file is left as written, apart from expiry
  } cases[] = {
      {"not json", "this is not json", {}, "{}"},
      {"not an object", "[1, 2]", {}, "{}"},
      {"missing expiry is expired", R"({"1.1.1.1": {"ip": "1.1.1.1", "minBandwidth": 5}})", {}, "{}"},
      {"expiring this second stays, a second ago goes",
       R"({"1.1.1.1": {"ip": "1.1.1.1", "expiredAt": 1700000000},
           "2.2.2.2": {"ip": "2.2.2.2", "expiredAt": 1699999999}, "3.3.3.3": {"expiredAt": 1800000000, "extra": 1}})",
       {"1.1.1.1", "3.3.3.3"},
       ""},
      {"a wrongly typed field keeps the rest",
       R"({"1.1.1.1": {"ip": 7, "address": "a", "expiredAt": 1800000000}, "2.2.2.2": 5})", {"1.1.1.1"}, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeClock clock;
    MeasureStorage s(dir.path(), kTopic, clock.fn());
    // Possible after construction, because the constructor only works out the paths.
    WriteFile(s.FavoriteFilePath(), c.favoriteText);
    ASSERT_TRUE(s.Load()) << c.name;
    std::vector<std::string> kept;
    for (const auto& [ip, n] : s.FavoriteNodes().GetData()) kept.push_back(ip);
    EXPECT_EQ(kept, c.kept) << c.name;
    if (!c.rewritten.empty()) {
      EXPECT_EQ(ReadFile(s.FavoriteFilePath()), c.rewritten) << c.name;
    }
    ordered_json back;
    // The file must agree with the table after the load, also in the cases that give no exact
    // text.
    ASSERT_TRUE(ReadJSON(s.FavoriteFilePath(), back)) << c.name;
    EXPECT_EQ(back.size(), c.kept.size()) << c.name;
  }
  // A wrongly typed field reads as the zero value.
  TempDir dir;
  FakeClock clock;
  MeasureStorage s(dir.path(), kTopic, clock.fn());
  // "ip" is a number here and reads as empty, while the address and the expiry beside it survive.
  WriteFile(s.FavoriteFilePath(), R"({"1.1.1.1": {"ip": 7, "address": "a", "expiredAt": 1800000000}})");
  ASSERT_TRUE(s.Load());
  auto f = s.FavoriteNodes().GetData().at("1.1.1.1");
  EXPECT_EQ(f.IP, "");
  EXPECT_EQ(f.Address, "a");
}

// Fills the table to its limit and then offers nodes one after another; each step builds on the
// table the previous one left.
TEST(MeasureStorage, FavoriteLimitAndEviction) {
  FakeClock clock;
  TempDir dir;
  MeasureStorage s(dir.path(), kTopic, clock.fn());
  // Eight stored; the slowest (100) is not the one that expires first (the 300 at +10).
  float rates[8] = {200, 100, 300, 400, 500, 600, 700, 800};
  for (int i = 0; i < 8; ++i) {
    std::string ip = "10.0.0." + std::to_string(i + 1);
    int64_t expires = rates[i] == 300 ? kNow + 10 : kNow + 1000 + i;
    ASSERT_TRUE(s.AddFavoriteNode(ip, Fav(ip, rates[i], expires)));
  }
  struct Step {
    const char* ip;
    float minBw;
    bool taken;
    const char* gone;  // evicted entry, or none
  } steps[] = {
      {"10.0.1.1", 100.0f, false, nullptr},   // not strictly above the smallest stored rate
      {"10.0.1.2", 50.0f, false, nullptr},
      {"10.0.1.3", 100.5f, true, "10.0.0.3"},  // replaces the soonest-expiring entry
      {"10.0.0.8", 900.0f, true, "10.0.0.1"},  // same IP as a stored one: still evicts the soonest
  };
  for (const auto& st : steps) {
    // GetData returns copies, so before is not changed by the next call.
    auto before = s.FavoriteNodes().GetData();
    EXPECT_EQ(s.AddFavoriteNode(st.ip, Fav(st.ip, st.minBw, 0)), st.taken) << st.ip;
    auto after = s.FavoriteNodes().GetData();
    EXPECT_LE(after.size(), 8u);
    if (!st.taken) {
      EXPECT_EQ(after.size(), before.size()) << st.ip;
      EXPECT_FALSE(after.contains(st.ip)) << st.ip;
      continue;
    }
    EXPECT_EQ(after.at(st.ip).MinBandwidth, st.minBw);
    // The steps pass an expiry of 0, so the default of one year is expected.
    EXPECT_EQ(after.at(st.ip).ExpiresAt, kNow + kFavoriteExpireSeconds);
    if (st.gone) {
      EXPECT_FALSE(after.contains(st.gone)) << st.ip;
    }
  }
  // Below the limit, the same IP simply replaces its entry.
  MeasureStorage small(dir.path(), "other", clock.fn());
  ASSERT_TRUE(small.AddFavoriteNode("1.1.1.1", Fav("1.1.1.1", 1, 0)));
  ASSERT_TRUE(small.AddFavoriteNode("1.1.1.1", Fav("1.1.1.1", 2, 0)));
  ASSERT_EQ(small.FavoriteNodes().Len(), 1u);
  EXPECT_EQ(small.FavoriteNodes().GetData().at("1.1.1.1").MinBandwidth, 2.0f);
}

// Measurements of one selection add favourites at once; the limit must hold.
TEST(MeasureStorage, ConcurrentFavoritesKeepTheLimit) {
  FakeClock clock;
  TempDir dir;
  MeasureStorage s(dir.path(), kTopic, clock.fn());
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  // Eight threads add 3000 nodes each, under addresses that do not repeat across threads or
  // rounds.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        std::string ip = "10." + std::to_string(t) + "." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        // Rates rise with i, so newcomers keep beating the smallest stored rate and eviction goes
        // on under contention.
        s.AddFavoriteNode(ip, Fav(ip, static_cast<float>(i), kNow + i));
        // Read while other threads are adding: if count, eviction and insertion were separate
        // locked steps, a ninth entry could show here.
        if (s.FavoriteNodes().Len() > 8) over = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(over.load());
  // Once full, each accepted new address takes out one entry and puts in one, so the count ends at
  // exactly eight.
  EXPECT_EQ(s.FavoriteNodes().Len(), 8u);
}

// Follows one subnet from three failures to four, then IPv6, bad input and expiry. The nodes
// mostly give just an IP, so mask and expiry come from the defaults.
TEST(MeasureStorage, AvoidSubnets) {
  FakeClock clock;
  TempDir dir;
  MeasureStorage s(dir.path(), kTopic, clock.fn());
  // Gives the avoided subnets as sorted text, so the comparisons do not depend on the table's
  // order.
  auto avoided = [&] {
    std::vector<std::string> out;
    for (const auto& n : s.GetAvoidCIDR()) out.push_back(n.String());
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const char* ip : {"7.7.1.1", "7.7.2.2", "7.7.3.3"}) s.AddAvoidNode(ip, AvoidNode{.IP = ip});
  EXPECT_TRUE(avoided().empty()) << "three failures do not avoid a subnet";
  s.AddAvoidNode("7.7.3.3", AvoidNode{.IP = "7.7.3.3"});  // the same IP again replaces its entry
  EXPECT_TRUE(avoided().empty());
  // The fourth distinct address crosses the threshold of 3.
  s.AddAvoidNode("7.7.4.4", AvoidNode{.IP = "7.7.4.4"});
  EXPECT_EQ(avoided(), std::vector<std::string>{"7.7.0.0/16"});

  // IPv6 relays are filed under a /48 by default; four of them avoid it.
  for (const char* ip : {"2001:db8:5:1::1", "2001:db8:5:2::1", "2001:db8:5:3::1", "2001:db8:5:4::1"}) {
    s.AddAvoidNode(ip, AvoidNode{.IP = ip});
  }
  EXPECT_EQ(avoided(), (std::vector<std::string>{"2001:db8:5::/48", "7.7.0.0/16"}));
  // The mask that was filled in is stored with the node, not just used for the key.
  EXPECT_EQ(s.AvoidNodes().at("2001:db8:5::/48").at("2001:db8:5:1::1").MaskSize, 48);

  // An IP that makes no network with its mask is dropped.
  s.AddAvoidNode("not-an-ip", AvoidNode{.IP = "not-an-ip"});
  s.AddAvoidNode("7.7.9.9", AvoidNode{.IP = "7.7.9.9", .MaskSize = 40});
  EXPECT_EQ(s.AvoidNodes().size(), 2u);

  // Seven days later the first entries are gone; the re-added one got a fresh expiry a moment later.
  ASSERT_TRUE(s.SaveAvoidNodes());
  // The extra second matters: at kNow + kAvoidExpireSeconds exactly the entries would still be
  // kept.
  clock.now->store(kNow + kAvoidExpireSeconds + 1);
  // Reads the saved entries back, expires them, drops the emptied subnets and writes the empty
  // table.
  ASSERT_TRUE(s.Load());
  EXPECT_TRUE(s.AvoidNodes().empty());
  EXPECT_EQ(ReadFile(s.AvoidFilePath()), "{}");
}

// A directory that cannot hold the files fails the load, and the store stays usable without
// its data; a file that cannot be read is not overwritten.
TEST(MeasureStorage, UnusableDirectory) {
  TempDir dir;
  WriteFile(dir.file("plain"), "x");
  FakeClock clock;
  // The parent of this directory is a plain file, so nothing can be created in it.
  MeasureStorage s(dir.file("plain") + "/sub", kTopic, clock.fn());
  // The table files count as absent, which is no error; the load fails when it saves after the
  // expiry pass.
  auto st = s.Load();
  ASSERT_FALSE(st);
  // Adding works in memory alone; the save after it fails.
  EXPECT_TRUE(s.AddFavoriteNode("1.1.1.1", Fav("1.1.1.1", 1, 0)));
  EXPECT_FALSE(s.SaveFavoriteNodes());
  EXPECT_TRUE(s.GetAvoidCIDR().empty());

  MeasureStorage t(dir.path(), kTopic, clock.fn());
  // A directory can be opened for reading, but read on it fails, which gives the read error that
  // must not lead to a rewrite.
  fs::create_directory(t.FavoriteFilePath());  // exists, but reading it fails
  auto lt = t.Load();
  ASSERT_FALSE(lt);
  EXPECT_TRUE(lt.error().Message().starts_with("read file error: ")) << lt.error().Message();
  // Still a directory: the failed load did not put a new file in its place.
  EXPECT_TRUE(fs::is_directory(t.FavoriteFilePath()));
}

// Checks replacement by rename, refusal of non-finite numbers, copying and the prefixes of the two
// read errors.
TEST(JsonFile, WritesAreAtomic) {
  TempDir dir;
  std::string path = dir.file("t.json");
  ASSERT_TRUE(WriteJSON(path, ordered_json{{"a", 1}}));
  // Holds the first version open across the second write. The rename gives the name to a new file,
  // and this descriptor stays with the old one.
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteJSON(path, ordered_json{{"b", 2}}));
  // A reader that had the old file open still reads all of it.
  char buf[64] = {};
  // One byte less than the buffer, so the text stays zero-terminated.
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "{\n    \"a\": 1\n}");
  EXPECT_EQ(ReadFile(path), "{\n    \"b\": 2\n}");

  // A non-finite number is refused and the file keeps its last good text.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    // Encoding fails before a temporary file is created, which is why the old text is still there.
    auto st = WriteJSON(path, ordered_json{{"x", bad}});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("json: unsupported value: ")) << st.error().Message();
    EXPECT_EQ(ReadFile(path), "{\n    \"b\": 2\n}");
  }
  FakeClock clock;
  MeasureStorage s(dir.path(), kTopic, clock.fn());
  EXPECT_FALSE(s.AddFavoriteNode("1.1.1.1", Fav("1.1.1.1", std::nanf(""), 0)));
  // Just t.json: the store above was built and refused a node without touching the disk.
  EXPECT_EQ(dir.Count(), 1u) << "no temporary file is left behind";

  ASSERT_TRUE(CopyFile(path, dir.file("copy.json")));
  EXPECT_EQ(ReadFile(dir.file("copy.json")), ReadFile(path));
  // The source is read before the destination is opened, so the earlier copy survives the failure.
  EXPECT_FALSE(CopyFile(dir.file("missing"), dir.file("copy.json")));
  EXPECT_EQ(ReadFile(dir.file("copy.json")), ReadFile(path));
  EXPECT_TRUE(Exists(path));
  EXPECT_FALSE(Exists(dir.file("missing")));

  ordered_json j;
  auto missing = ReadJSON(dir.file("missing"), j);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("read file error: "));
  WriteFile(dir.file("bad"), "{");
  auto bad = ReadJSON(dir.file("bad"), j);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse json error: "));
}

// Downloads a good document once, then goes through failures and checks after each that the first
// document is still in place.
TEST(JsonFile, DownloadKeepsTheOldFileOnBadAnswers) {
  Runtime rt(2);
  auto srv = geostand::GeoServer::Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  TempDir dir;
  std::string path = dir.file("aws-ip.json");
  std::string doc = geostand::AWSDocument({{"3.0.0.0/8", "us-east-1"}});
  (*srv)->SetAWS(doc);
  auto url = (*srv)->URL(geostand::Route::AWS);
  // Captures by reference, so each call sees the document or fault set on the server just before.
  auto download = [&] { return rt.RunBlocking(DownloadJsonFile(Context::Background(), url, path)); };
  ASSERT_TRUE(download());
  EXPECT_EQ(ReadFile(path), doc) << "the body is written unchanged";

  struct Case {
    const char* name;
    geostand::RouteFault fault;
    const char* error;
  } cases[] = {
      {"error status with a JSON body", {.status = 503, .body = R"({"error": "busy"})"}, "bad status: 503"},
      {"empty body", {.empty = true}, "invalid json"},
  };
  // The 503 carries valid JSON, which shows that the status is checked before the body. An empty
  // body is no JSON document and fails although no error status was set for it.
  for (const auto& c : cases) {
    (*srv)->SetFault(geostand::Route::AWS, c.fault);
    auto st = download();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
    EXPECT_EQ(ReadFile(path), doc) << c.name;
  }
  (*srv)->ClearFaults();
  (*srv)->SetAWS("<html>not json</html>");
  auto st = download();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid json");
  EXPECT_EQ(ReadFile(path), doc);
  // The refused downloads stopped before a temporary file was made.
  EXPECT_EQ(dir.Count(), 1u);

  // A server that never answers: the caller's context ends the download at once.
  (*srv)->SetFault(geostand::Route::AWS, {.hang = true});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels once the server reports a request hanging, so the cancellation hits a download already
  // under way and not one that has yet to start.
  std::thread stopper([&, c = cancel] {
    while ((*srv)->Hanging(geostand::Route::AWS) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c();
  });
  auto hung = rt.RunBlocking(DownloadJsonFile(ctx, url, path));
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  stopper.join();
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().Is(ErrCanceled())) << hung.error().Message();
  EXPECT_EQ(ReadFile(path), doc);
}

// Plain requests go to the HTTP proxy of the environment in absolute form, with its credentials;
// loopback addresses never do.
TEST(HttpGet, HonoursTheProxySettings) {
  Runtime rt(2);
  httplib::Server proxy;
  // Guards seen, which the proxy's handler fills from the server's own threads.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // target, Proxy-Authorization
  proxy.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    seen.emplace_back(req.target, req.get_header_value("Proxy-Authorization"));
    res.set_content("{}", "application/json");
  });
  // Bound before the listening thread starts, so the port is known and can go into the proxy
  // setting.
  int port = proxy.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread th([&] { proxy.listen_after_bind(); });
  auto srv = geostand::GeoServer::Start();
  ASSERT_TRUE(srv);
  (*srv)->SetAWS("[1]");

  std::map<std::string, std::string> vars{{"HTTP_PROXY", "http://user:pw@127.0.0.1:" + std::to_string(port)},
                                          {"HTTPS_PROXY", "http://127.0.0.1:1"}};
  HttpGetOptions opts;
  opts.timeout = std::chrono::seconds(30);
  // Stands in for the process environment, so the result does not depend on the proxy settings of
  // the machine running the test.
  opts.env = [&vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  auto get = [&](const std::string& url) { return rt.RunBlocking(HttpGet(Context::Background(), url, opts)); };
  // The host need not exist: the request goes to the proxy, which answers "{}" itself.
  auto r = get("http://geo.example:8080/aws-ip.json?x=1");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "{}");
  // The server listens on loopback, so this request goes straight to it despite HTTP_PROXY, and
  // "[1]" can have come only from there.
  auto direct = get((*srv)->URL(geostand::Route::AWS));
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(direct->body, "[1]");
  // An https address takes HTTPS_PROXY (here a closed loopback port), not HTTP_PROXY.
  auto tls = get("https://geo.example/x");
  ASSERT_FALSE(tls);
  EXPECT_NE(tls.error().Message().find("127.0.0.1:1"), std::string::npos) << tls.error().Message();
  // Stopped and joined first, so seen can be read below without the lock.
  proxy.stop();
  th.join();
  // One entry: neither the loopback request nor the https one reached this proxy.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "http://geo.example:8080/aws-ip.json?x=1");
  EXPECT_EQ(seen[0].second, "Basic dXNlcjpwdw==");
}

}  // namespace
}  // namespace karvel::relay::storage
