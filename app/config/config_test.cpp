/*
 * Checks loading, saving, merging and option parsing through the public functions, with real files
 * in a temporary folder that goes away with the test. The usual path of a file test is to load or
 * create a record, change it, then load it again or read the raw text and compare. The merge and
 * option tests build an Opts through Parse and run a check function for each row of a table. Exact
 * texts and file modes are compared, so a change of key order, indentation or permissions shows up
 * here.
 */
#include "app/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

namespace karvel::config {
namespace {

namespace fs = std::filesystem;

// A fresh folder for one test, removed with its contents when the object goes out of scope, so
// tests running side by side do not meet each other's files.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "karvel-config-XXXXXX").string();
    // mkdtemp fills in the six X's inside tmpl and returns a pointer to that same buffer;
    // assigning it to path_ copies the name before tmpl is destroyed.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (fs::path(path_) / name).string(); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the mode is set. chmod is not subject to the umask, so the file gets exactly the mode asked
  // for.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Files in dir other than the given ones (left-over temporary files of a save).
std::vector<std::string> OtherFiles(const std::string& dir, const std::set<std::string>& known) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!known.count(e.path().filename().string())) out.push_back(e.path().filename().string());
  }
  return out;
}

Opts Parse(std::vector<std::string> args) {
  Opts o = NewOpts();
  CLI::App app("", "karvel");
  AddOptions(app, o);
  // The first entry stands for the program name, which the parser skips. The pointers refer into
  // args, which lives until the function returns. Parse errors are thrown through to the test.
  std::vector<const char*> argv{"karvel"};
  for (auto& a : args) argv.push_back(a.c_str());
  app.parse(static_cast<int>(argv.size()), argv.data());
  return o;
}

TEST(ConfigFile, NewFileIsCreatedOwnerOnlyWithEmptyLists) {
  TempDir dir;
  auto path = dir.File("config.json");
  auto conf = LoadOrNewConfig(path);
  ASSERT_TRUE(conf) << conf.error().Message();
  EXPECT_EQ(conf->Path(), path);
  // Identifier and seed are written although empty, both lists appear as [], and the other empty
  // fields are left out.
  EXPECT_EQ(ReadFile(path),
            "{\n \"identifier\": \"\",\n \"seed\": \"\",\n \"acceptAddrs\": [],\n"
            " \"adminAddrs\": []\n}");
  EXPECT_EQ(Mode(path), 0600u);
  ASSERT_TRUE(conf->AcceptAddrs.has_value());
  EXPECT_TRUE(conf->AcceptAddrs->empty());

  // A folder that does not exist cannot take the new file.
  auto missing = LoadOrNewConfig(dir.File("no/such/config.json"));
  // Opening reports a missing file here too, so the loader goes on to create one; it is that save
  // that fails, and its message still carries the path.
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("no/such/config.json"), std::string::npos);

  auto empty = LoadOrNewConfig("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "config file path is empty");
}

TEST(ConfigFile, EncodeWritesTableOrderAndOmitsEmptyValues) {
  Config c;
  c.Identifier = "abc";
  c.Seed = "00";
  c.SeedRPCServerAddr = {"http://a:1", "http://b:2"};
  c.ConnectRetries = -1;
  c.Password = "p<&>";
  c.LogMaxSize = 5;
  c.Tun = true;
  c.VeskFeeRatio = 0.25;
  c.UDPIdleTime = 30;
  c.Verbose = true;
  c.AdminAddrs = std::vector<std::string>{"x"};
  EXPECT_EQ(c.Encode(),
            "{\n"
            " \"identifier\": \"abc\",\n"
            " \"seed\": \"00\",\n"
            " \"seedRPCServerAddr\": [\n  \"http://a:1\",\n  \"http://b:2\"\n ],\n"
            " \"connectRetries\": -1,\n"
            " \"password\": \"p\\u003c\\u0026\\u003e\",\n"
            " \"logMaxSize\": 5,\n"
            " \"tun\": true,\n"
            " \"veskFeeRatio\": 0.25,\n"
            " \"udpIdleTime\": 30,\n"
            " \"verbose\": true,\n"
            " \"acceptAddrs\": null,\n"
            " \"adminAddrs\": [\n  \"x\"\n ]\n"
            "}");
}

TEST(ConfigFile, DecodeMatchesKeysWithoutCaseAndIgnoresUnknownKeys) {
  Config c;
  ASSERT_TRUE(c.Decode(R"({"IDENTIFIER": "id1", "tunaddr": "10.1.1.1", "unknown": {"a": [1]},
      "veskFeeRatio": 2, "logMaxBackups": 9, "vpnRoute": ["10.0.0.0/8"], "acceptAddrs": null,
      "adminAddrs": ["^a$"], "password": "p\u003c"})"));
  EXPECT_EQ(c.Identifier, "id1");
  EXPECT_EQ(c.TunDeviceAddr, "10.1.1.1");
  EXPECT_EQ(c.VeskFeeRatio, 2.0);
  EXPECT_EQ(c.LogMaxBackups, 9);
  EXPECT_EQ(c.VPNRoute, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_FALSE(c.AcceptAddrs.has_value());
  EXPECT_EQ(c.AdminAddrs, AddrList(std::vector<std::string>{"^a$"}));
  EXPECT_EQ(c.Password, "p<");

  // Everything written reads back as it was.
  Config full;
  full.Identifier = "i";
  full.Seed = std::string(64, 'a');
  full.SeedRPCServerAddr = {"r"};
  full.ConnectRetries = 3;
  full.Cipher = "dummy";
  full.DialTimeout = 100;
  full.SessionWindowSize = 4096;
  full.LogFileName = "l.log";
  full.LogAPIResponseSize = 1 << 20;
  full.RemoteAdminAddr = {"a1", "a2"};
  full.TunDNS = {"9.9.9.9"};
  full.VeskCountry = {"US"};
  full.VeskMeasureBandwidthBytes = 7;
  full.DisableAdminHTTPAPI = true;
  full.Tags = {"t1"};
  full.AcceptAddrs = std::vector<std::string>{};
  Config back;
  ASSERT_TRUE(back.Decode(full.Encode()));
  EXPECT_EQ(back.Encode(), full.Encode());
  EXPECT_EQ(back.LogAPIResponseSize, 1 << 20);
  EXPECT_TRUE(back.AcceptAddrs.has_value());
  EXPECT_FALSE(back.AdminAddrs.has_value());
}

TEST(ConfigFile, DecodeRejectsBadJSONAndWrongTypes) {
  struct Case {
    std::string text;
    std::string want;  // part of the error
  };
  // 1e400 is beyond a double, so the parser refuses the text before a key is looked up, even under
  // an unknown key. 1.18e21 and 1.5 parse as floating point and fail later, when an integer is
  // wanted, so those errors name the key. 3000000000 is an integer, but above the 32-bit limit of
  // 2147483647.
  std::vector<Case> cases = {
      {"", "invalid JSON"},
      {"{\"seed\": ", "invalid JSON"},
      {R"({"veskFeeRatio": 1e400})", "invalid JSON: number overflow"},
      {R"({"unknownKey": -7e499})", "invalid JSON: number overflow"},
      {"[1, 2]", "array"},
      {R"({"tun": "yes"})", "config key tun:"},
      {R"({"identifier": 5})", "config key identifier:"},
      {R"({"dialTimeout": 1.5})", "config key dialTimeout:"},
      {R"({"dialTimeout": 3000000000})", "overflows"},
      {R"({"dialTimeout": 1e400})", "number overflow"},
      {R"({"veskFeeRatio": -1e400})", "number overflow"},
      {R"({"logMaxSize": 1.18e21})", "config key logMaxSize:"},
      {R"({"tunDNS": "1.1.1.1"})", "config key tunDNS:"},
      {R"({"acceptAddrs": [1]})", "config key acceptAddrs:"},
  };
  for (const auto& c : cases) {
    // A new record per case, since a failed Decode may leave fields changed.
    Config conf;
    auto st = conf.Decode(c.text);
    ASSERT_FALSE(st) << c.text;
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos)
        << c.text << " -> " << st.error().Message();
  }
}

TEST(ConfigFile, LoadReportsUnreadableAndUndecodableFiles) {
  TempDir dir;
  auto bad = dir.File("bad.json");
  WriteFile(bad, "{not json");
  auto r = LoadOrNewConfig(bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("invalid JSON"), std::string::npos);
  // A failed load must leave the file untouched, so its content can still be repaired.
  EXPECT_EQ(ReadFile(bad), "{not json");

  // A folder in place of the file is a read error, not a missing file.
  fs::create_directory(dir.File("folder.json"));
  // Opening a folder for reading succeeds; it is the read that fails, so the loader does not take
  // the path for a free name.
  auto folder = LoadOrNewConfig(dir.File("folder.json"));
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().Message().find("folder.json"), std::string::npos);

  auto good = dir.File("good.json");
  WriteFile(good, R"({"identifier": "abc", "acceptAddrs": ["p1"]})");
  auto g = LoadOrNewConfig(good);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Identifier, "abc");
  EXPECT_EQ(g->GetAcceptAddrs(), AddrList(std::vector<std::string>{"p1"}));
  // The key is not in the file, so the list stays absent, unlike the empty list of a newly created
  // file.
  EXPECT_FALSE(g->GetAdminAddrs().has_value());
}

TEST(ConfigFile, SaveReplacesTheFileWholeAndOwnerOnly) {
  TempDir dir;
  auto path = dir.File("config.json");
  // The file starts readable by others, so the check for 0600 below shows that a save narrows the
  // mode.
  WriteFile(path, R"({"identifier": "old", "seed": "", "password": "pw"})", 0644);
  auto conf = LoadOrNewConfig(path);
  ASSERT_TRUE(conf);
  conf->Identifier = "new";
  ASSERT_TRUE(conf->Save());
  EXPECT_EQ(Mode(path), 0600u);
  // The password that was not touched is kept, and the lists are null because the loaded file did
  // not name them.
  EXPECT_EQ(ReadFile(path),
            "{\n \"identifier\": \"new\",\n \"seed\": \"\",\n \"password\": \"pw\",\n"
            " \"acceptAddrs\": null,\n \"adminAddrs\": null\n}");
  EXPECT_TRUE(OtherFiles(dir.Path(), {"config.json"}).empty());

  // When the new file cannot take the old one's place, what was there stays and no temporary
  // file is left behind.
  auto blocked = dir.File("blocked.json");
  // This folder is moved to the record's path further down, since a file cannot be renamed over a
  // folder. The record is loaded before the move, because loading a folder would fail.
  fs::create_directory(blocked);
  WriteFile(blocked + "/keep", "x");
  auto other = LoadOrNewConfig(dir.File("other.json"));
  ASSERT_TRUE(other);
  fs::remove(dir.File("other.json"));
  fs::rename(blocked, dir.File("other.json"));
  auto st = other->Save();
  EXPECT_FALSE(st);
  EXPECT_EQ(ReadFile(dir.File("other.json") + "/keep"), "x");
  // The temporary file is written in full before the rename fails, so this shows that the failure
  // path removes it.
  EXPECT_TRUE(OtherFiles(dir.Path(), {"config.json", "other.json"}).empty());

  // A copy without a path is never written.
  Config pathless;
  pathless.Identifier = "x";
  EXPECT_TRUE(pathless.Save());
  EXPECT_TRUE(pathless.SetAcceptAddrs({"a"}));
  EXPECT_TRUE(OtherFiles(dir.Path(), {"config.json", "other.json"}).empty());
}

TEST(ConfigFile, SaveThroughLinksWritesTheirTarget) {
  TempDir dir;
  fs::create_directory(dir.File("sub"));
  WriteFile(dir.File("sub/real.json"), R"({"identifier": "old"})", 0600);
  // One relative and one absolute link, so both ways of resolving a target are walked: link2.json
  // to link.json to sub/real.json.
  fs::create_symlink("sub/real.json", dir.File("link.json"));
  fs::create_symlink(dir.File("link.json"), dir.File("link2.json"));
  auto conf = LoadOrNewConfig(dir.File("link2.json"));
  ASSERT_TRUE(conf) << conf.error().Message();
  EXPECT_EQ(conf->Identifier, "old");
  ASSERT_TRUE(conf->SetAcceptAddrs({"a"}));
  EXPECT_TRUE(fs::is_symlink(dir.File("link.json")));
  EXPECT_TRUE(fs::is_symlink(dir.File("link2.json")));
  EXPECT_NE(ReadFile(dir.File("sub/real.json")).find("\"a\""), std::string::npos);
  EXPECT_TRUE(OtherFiles(dir.File("sub"), {"real.json"}).empty());
  EXPECT_TRUE(OtherFiles(dir.Path(), {"sub", "link.json", "link2.json"}).empty());

  // A link to a file not made yet: the new file is made where the link points.
  fs::create_symlink("sub/new.json", dir.File("dangling.json"));
  // Opening a dangling link gives the same error as a missing file, so the loader takes the create
  // path and save follows the link to sub/new.json.
  auto created = LoadOrNewConfig(dir.File("dangling.json"));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_TRUE(fs::is_symlink(dir.File("dangling.json")));
  EXPECT_TRUE(fs::is_regular_file(dir.File("sub/new.json")));
  EXPECT_EQ(Mode(dir.File("sub/new.json")), 0600u);

  // A loop of links is an error, not a hang.
  fs::create_symlink("loop2.json", dir.File("loop1.json"));
  fs::create_symlink("loop1.json", dir.File("loop2.json"));
  // The open fails with ELOOP, which is not the missing-file error, so nothing is created.
  EXPECT_FALSE(LoadOrNewConfig(dir.File("loop1.json")));
}

TEST(ConfigFile, LoadReadsAtMostSixteenMebibytes) {
  TempDir dir;
  // Valid JSON, only too big: the size alone refuses it.
  std::string big = R"({"identifier": "x")" + std::string((16 << 20) + 1, ' ') + "}";
  // The spaces alone number 16777217, one more than the limit, so the loader stops before it
  // parses.
  WriteFile(dir.File("big.json"), big);
  auto r = LoadOrNewConfig(dir.File("big.json"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("larger than"), std::string::npos) << r.error().Message();
  // Up to the limit is read.
  WriteFile(dir.File("fits.json"), R"({"identifier": "x")" + std::string(1 << 20, ' ') + "}");
  auto fits = LoadOrNewConfig(dir.File("fits.json"));
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_EQ(fits->Identifier, "x");
}

TEST(ConfigFile, AddressListSettersSaveEveryChange) {
  TempDir dir;
  auto path = dir.File("config.json");
  auto conf = LoadOrNewConfig(path);
  ASSERT_TRUE(conf);
  // Loads the file into a fresh record, so a comparison sees what is on disk and not what conf
  // holds in memory.
  auto saved = [&] {
    auto r = LoadOrNewConfig(path);
    EXPECT_TRUE(r);
    return *r;
  };
  using L = std::vector<std::string>;

  ASSERT_TRUE(conf->SetAcceptAddrs({"b", "a", "b"}));
  EXPECT_EQ(saved().AcceptAddrs, AddrList(L{"b", "a", "b"}));

  ASSERT_TRUE(conf->AddAcceptAddrs({"a", "c", "c"}));
  auto got = *conf->GetAcceptAddrs();
  // A multiset ignores order but counts repeats, so a duplicate left over from the set or the add
  // would fail here.
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
            (std::multiset<std::string>{"a", "b", "c"}));
  EXPECT_EQ(saved().AcceptAddrs, conf->GetAcceptAddrs());

  // Removing an absent item changes nothing but still saves.
  fs::remove(path);
  // The file was removed first, so the next load finds this content only if the call wrote it
  // again; otherwise it would create a record with empty lists.
  ASSERT_TRUE(conf->RemoveAcceptAddrs({"zzz"}));
  EXPECT_EQ(saved().AcceptAddrs, conf->GetAcceptAddrs());
  EXPECT_EQ(conf->GetAcceptAddrs()->size(), 3u);

  ASSERT_TRUE(conf->RemoveAcceptAddrs({"a", "c"}));
  EXPECT_EQ(conf->GetAcceptAddrs(), AddrList(L{"b"}));

  ASSERT_TRUE(conf->AddAdminAddrs({"admin"}));
  ASSERT_TRUE(conf->SetAdminHTTPAPI(true));
  // One load checks changes made by different setters: a save writes the whole record, so later
  // ones must carry the earlier ones along.
  auto s = saved();
  EXPECT_EQ(s.AdminAddrs, AddrList(L{"admin"}));
  EXPECT_TRUE(s.DisableAdminHTTPAPI);
  EXPECT_EQ(s.AcceptAddrs, AddrList(L{"b"}));
  ASSERT_TRUE(conf->RemoveAdminAddrs({"admin"}));
  ASSERT_TRUE(conf->SetAdminAddrs({"p"}));
  EXPECT_EQ(saved().AdminAddrs, AddrList(L{"p"}));
  EXPECT_EQ(Mode(path), 0600u);
}

TEST(ConfigFile, ConcurrentChangesAllReachTheFile) {
  TempDir dir;
  auto path = dir.File("config.json");
  auto conf = LoadOrNewConfig(path);
  ASSERT_TRUE(conf);
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The names are built from t * 10
    // + i and run from p0 to p79 without repeats, so a missing one cannot be put down to a
    // duplicate.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(conf->AddAcceptAddrs({"p" + std::to_string(t * kEach + i)}));
        (void)conf->GetAcceptAddrs();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto back = LoadOrNewConfig(path);
  ASSERT_TRUE(back);
  // An add that built its list from an outdated copy would lose names and leave fewer than 80.
  EXPECT_EQ(back->AcceptAddrs->size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_TRUE(OtherFiles(dir.Path(), {"config.json"}).empty());
}

TEST(ConfigFile, SetSeedChecksTheText) {
  TempDir dir;
  auto path = dir.File("config.json");
  auto conf = LoadOrNewConfig(path);
  ASSERT_TRUE(conf);
  struct Case {
    std::string seed;
    std::string error;  // empty: accepted
  };
  // The accepted seed comes last, because the rejected rows expect the saved seed to be still
  // empty. 63 characters fail as hex for being odd and zz for its letters, while 66, 62 and 0 are
  // valid hex of the wrong length.
  std::vector<Case> cases = {
      {std::string(63, 'a'), "invalid seed string, should be a hex string"},
      {std::string(62, 'a') + "zz", "invalid seed string, should be a hex string"},
      {std::string(66, 'a'), "invalid seed string length 66, should be 64"},
      {std::string(62, 'a'), "invalid seed string length 62, should be 64"},
      {"", "invalid seed string length 0, should be 64"},
      {std::string(64, 'b'), ""},
  };
  for (const auto& c : cases) {
    auto st = conf->SetSeed(c.seed);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.seed;
      EXPECT_EQ(LoadOrNewConfig(path)->Seed, c.seed);
    } else {
      ASSERT_FALSE(st) << c.seed;
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_EQ(LoadOrNewConfig(path)->Seed, "");
    }
  }
}

TEST(ConfigMerge, FileFillsOnlyWhatIsStillEmpty) {
  Config file;
  ASSERT_TRUE(file.Decode(R"({"cipher": "dummy", "localSocksAddr": "0.0.0.0:1", "tun": true,
      "tunDNS": ["9.9.9.9"], "udpIdleTime": 60, "identifier": "fileid", "seed": "fileseed",
      "verbose": true, "rpc": "ignored", "seedRPCServerAddr": ["http://file"],
      "adminIdentifier": "other", "veskFeeRatio": 0.5, "acceptAddrs": ["x"], "adminAddrs": []})"));

  struct Case {
    std::vector<std::string> args;
    std::function<void(const Opts&)> check;
  };
  std::vector<Case> cases = {
      {{},
       [](const Opts& o) {
         // The file says dummy, but the option default is not empty and so wins.
         EXPECT_EQ(o.Cipher, "chacha20-ietf-poly1305");
         EXPECT_EQ(o.LocalSocksAddr, "127.0.0.1:1080");
         EXPECT_TRUE(o.Tun);
         EXPECT_EQ(o.TunDNS, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
         // The default is 0, so the file's 60 fills it; in the next case the given 5 stays.
         EXPECT_EQ(o.UDPIdleTime, 60);
         EXPECT_EQ(o.Identifier, "fileid");
         EXPECT_TRUE(o.Verbose);
         EXPECT_EQ(o.SeedRPCServerAddr, std::vector<std::string>{"http://file"});
         EXPECT_EQ(o.AdminIdentifier, "Karvel");
         EXPECT_EQ(o.VeskFeeRatio, 0.1);
         EXPECT_EQ(o.AcceptAddrs, AddrList(std::vector<std::string>{"x"}));
         // An absent list takes over the file's empty one and becomes present.
         EXPECT_EQ(o.AdminAddrs, AddrList(std::vector<std::string>{}));
       }},
      {{"--identifier", "cli", "--udp-idle-time", "5", "--rpc", "http://cli"},
       [](const Opts& o) {
         EXPECT_EQ(o.Identifier, "cli");
         EXPECT_EQ(o.UDPIdleTime, 5);
         EXPECT_EQ(o.SeedRPCServerAddr, std::vector<std::string>{"http://cli"});
         EXPECT_EQ(o.Seed, "fileseed");
       }},
  };
  for (const auto& c : cases) {
    Opts o = Parse(c.args);
    // The merge must follow parsing: it fills just what options and defaults left empty.
    MergeConfig(o, file);
    c.check(o);
    EXPECT_TRUE(o.Path().empty());
  }
}

TEST(Options, EveryOptionBindsItsFieldAndListsReplaceDefaults) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const Opts&)> check;
  };
  using L = std::vector<std::string>;
  std::vector<Case> cases = {
      {{},
       [](const Opts& o) {
         EXPECT_FALSE(o.Client || o.Server || o.Address || o.WalletAddress || o.Version);
         EXPECT_EQ(o.ConfigFile, "config.json");
         EXPECT_EQ(o.Cipher, "chacha20-ietf-poly1305");
         EXPECT_EQ(o.LogMaxSize, 1);
         EXPECT_EQ(o.LogMaxBackups, 3);
         EXPECT_EQ(o.LocalSocksAddr, "127.0.0.1:1080");
         EXPECT_EQ(o.TunDeviceAddr, "10.0.86.2");
         EXPECT_EQ(o.TunGateway, "10.0.86.1");
         EXPECT_EQ(o.TunMask, "255.255.255.0");
         EXPECT_EQ(o.TunDNS, (L{"1.1.1.1", "8.8.8.8"}));
         // The tunnel name has no option default; SetPlatformSpecificDefaultValues supplies one
         // when it is still empty.
         EXPECT_EQ(o.TunName, "");
         EXPECT_EQ(o.VeskMinBalance, "0.01");
         EXPECT_EQ(o.VeskMaxPrice, "0.01");
         EXPECT_EQ(o.VeskMinFee, "0.00001");
         EXPECT_EQ(o.VeskFeeRatio, 0.1);
         EXPECT_EQ(o.VeskGeoDBPath, ".");
         EXPECT_EQ(o.VeskMeasureStoragePath, ".");
         EXPECT_EQ(o.VeskMeasureBandwidthBytes, 1);
         EXPECT_EQ(o.UDPIdleTime, 0);
         EXPECT_EQ(o.AdminIdentifier, "Karvel");
         EXPECT_EQ(o.WebRootPath, "web/dist");
         EXPECT_FALSE(o.AcceptAddrs.has_value());
       }},
      {{"-c", "-s", "-f", "x.json", "--address", "--wallet-address", "--version", "-t", "-v",
        "--tun", "--vpn", "--udp", "--vesk-disable-download-geo-db",
        "--vesk-disable-measure-bandwidth", "--disable-admin-http-api"},
       [](const Opts& o) {
         EXPECT_TRUE(o.Client && o.Server && o.Address && o.WalletAddress && o.Version);
         EXPECT_EQ(o.ConfigFile, "x.json");
         EXPECT_TRUE(o.Vesk && o.Verbose && o.Tun && o.VPN && o.UDP);
         EXPECT_TRUE(o.VeskDisableDownloadGeoDB && o.VeskDisableMeasureBandwidth);
         EXPECT_TRUE(o.DisableAdminHTTPAPI);
       }},
      {{"--tun-dns", "9.9.9.9"}, [](const Opts& o) { EXPECT_EQ(o.TunDNS, L{"9.9.9.9"}); }},
      {{"--rpc", "a", "--rpc=b", "-a", "x", "--remote-admin-addr", "y", "-r", "t1", "--vpn-route",
        "10.0.0.0/8", "--vesk-country", "US", "--vesk-allow-vyx-addr", "v1",
        "--vesk-disallow-vyx-addr", "v2", "--vesk-allow-ip", "i1", "--vesk-disallow-ip", "i2",
        "--tags", "g1", "--tags", "g2"},
       [](const Opts& o) {
         // A repeated option collects its values in order, and --rpc a and --rpc=b mean the same.
         EXPECT_EQ(o.SeedRPCServerAddr, (L{"a", "b"}));
         EXPECT_EQ(o.RemoteAdminAddr, (L{"x", "y"}));
         EXPECT_EQ(o.RemoteTunnelAddr, L{"t1"});
         EXPECT_EQ(o.VPNRoute, L{"10.0.0.0/8"});
         EXPECT_EQ(o.VeskCountry, L{"US"});
         EXPECT_EQ(o.VeskAllowVyxAddr, L{"v1"});
         EXPECT_EQ(o.VeskDisallowVyxAddr, L{"v2"});
         EXPECT_EQ(o.VeskAllowIp, L{"i1"});
         EXPECT_EQ(o.VeskDisallowIp, L{"i2"});
         EXPECT_EQ(o.Tags, (L{"g1", "g2"}));
       }},
      {{"--identifier", "id", "--seed", "s", "--connect-retries", "-1", "--cipher", "dummy",
        "--password", "pw", "--dial-timeout", "500", "--session-window-size", "4096", "--log",
        "k.log", "--log-max-size", "2", "--log-max-backups", "4", "--log-api-response-size",
        "100", "-l", "127.0.0.1:9", "--tun-addr", "10.1.0.2", "--tun-gateway", "10.1.0.1",
        "--tun-mask", "24", "--tun-name", "tun9", "--vesk-min-balance", "1",
        "--vesk-max-price", "http://p", "--vesk-min-fee", "0.1", "--vesk-fee-ratio", "0.5",
        "--vesk-service-name", "svc", "--vesk-geo-db-path", "/g", "--vesk-measure-storage-path",
        "/m", "--vesk-measure-bandwidth-bytes", "64", "--udp-idle-time", "9",
        "--admin-identifier", "adm", "--admin-http", "127.0.0.1:8000", "--web-root-path", "w"},
       [](const Opts& o) {
         EXPECT_EQ(o.Identifier, "id");
         EXPECT_EQ(o.Seed, "s");
         // The -1 after the option is taken as its value, not as another option.
         EXPECT_EQ(o.ConnectRetries, -1);
         EXPECT_EQ(o.Cipher, "dummy");
         EXPECT_EQ(o.Password, "pw");
         EXPECT_EQ(o.DialTimeout, 500);
         EXPECT_EQ(o.SessionWindowSize, 4096);
         EXPECT_EQ(o.LogFileName, "k.log");
         EXPECT_EQ(o.LogMaxSize, 2);
         EXPECT_EQ(o.LogMaxBackups, 4);
         EXPECT_EQ(o.LogAPIResponseSize, 100);
         EXPECT_EQ(o.LocalSocksAddr, "127.0.0.1:9");
         EXPECT_EQ(o.TunDeviceAddr, "10.1.0.2");
         EXPECT_EQ(o.TunGateway, "10.1.0.1");
         // The mask is kept as text and not checked, so 24 passes beside the dotted default.
         EXPECT_EQ(o.TunMask, "24");
         EXPECT_EQ(o.TunName, "tun9");
         EXPECT_EQ(o.VeskMinBalance, "1");
         EXPECT_EQ(o.VeskMaxPrice, "http://p");
         EXPECT_EQ(o.VeskMinFee, "0.1");
         EXPECT_EQ(o.VeskFeeRatio, 0.5);
         EXPECT_EQ(o.VeskServiceName, "svc");
         EXPECT_EQ(o.VeskGeoDBPath, "/g");
         EXPECT_EQ(o.VeskMeasureStoragePath, "/m");
         EXPECT_EQ(o.VeskMeasureBandwidthBytes, 64);
         EXPECT_EQ(o.UDPIdleTime, 9);
         EXPECT_EQ(o.AdminIdentifier, "adm");
         EXPECT_EQ(o.AdminHTTPAddr, "127.0.0.1:8000");
         EXPECT_EQ(o.WebRootPath, "w");
       }},
  };
  for (const auto& c : cases) {
    Opts o = Parse(c.args);
    c.check(o);
  }
  // The cipher is limited to known names, so a bad one is stopped during parsing. ValidationError
  // is a kind of ParseError, and the test asks for the narrower one.
  EXPECT_THROW(Parse({"--cipher", "rot13"}), CLI::ValidationError);
  EXPECT_THROW(Parse({"--dial-timeout", "soon"}), CLI::ParseError);
  // One --rpc takes one value, so b is left over and refused; a second value needs a second --rpc.
  EXPECT_THROW(Parse({"--rpc", "a", "b"}), CLI::ParseError);
}

TEST(Identity, RandomIdentifierDrawsSixCharactersFromTheAlphabet) {
  std::set<std::string> seen;
  // With 36^6, about 2.2 billion, possible names a repeat among 200 is very unlikely, while a
  // generator stuck on a few values would fail the count below.
  for (int i = 0; i < 200; ++i) {
    auto id = RandomIdentifier();
    ASSERT_EQ(id.size(), 6u);
    for (char ch : id) {
      EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) << id;
    }
    seen.insert(id);
  }
  // Up to nine repeats pass, so a chance collision does not fail the test.
  EXPECT_GT(seen.size(), 190u);
  Config c;
  c.SetPlatformSpecificDefaultValues();
  EXPECT_EQ(c.TunName, "Karvel-tun0");
  c.TunName = "mine";
  // The second call must not overwrite a name that is already set.
  c.SetPlatformSpecificDefaultValues();
  EXPECT_EQ(c.TunName, "mine");
}

}  // namespace
}  // namespace karvel::config
