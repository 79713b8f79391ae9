#include "app/util/util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "app/util/rand.h"
#include "app/util/rotating_file.h"
#include "base/log.h"

namespace karvel::util {
namespace {

namespace fs = std::filesystem;

TEST(MatchRegex, PatternsMatchAnywhereAndBadOnesAreSkipped) {
  struct Case {
    std::vector<std::string> patterns;
    std::string addr;
    bool want;
  };
  const std::string key(64, 'f');
  // The key is 64 times 'f', so a pattern equal to it takes the exact-key path, while key + "$"
  // has 65 characters and is searched as an ordinary expression. The upper-case row shows that
  // keys compare without regard to case. In the last three rows the key stands in the identifier
  // and the key part is 64 times 'e'; an unanchored search would wrongly match there.
  std::vector<Case> cases = {
      {{"abc"}, "abc." + key, true},
      {{"abc"}, "xx.abc" + key, true},
      {{"abc"}, key + "abc", true},
      {{"abc"}, "ab." + key, false},
      {{"^abc\\."}, "abc." + key, true},
      {{"^abc\\."}, "x.abc." + key, false},
      {{"nomatch", key + "$"}, "id." + key, true},
      {{}, "anything", false},
      {{"("}, "(", false},
      {{"(", "b"}, "abc", true},
      // A bare key names that key only, whatever identifier a caller chooses.
      {{key}, "id." + key, true},
      {{key}, key, true},
      {{std::string(64, 'F')}, "id." + key, true},
      {{key}, key + "." + std::string(64, 'e'), false},
      {{key}, "x" + key + "y." + std::string(64, 'e'), false},
      {{"nomatch", key}, key + ".id." + std::string(64, 'e'), false},
  };
  std::vector<std::string> logged;
  std::mutex mu;
  log::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.emplace_back(line);
  });
  for (const auto& c : cases) {
    EXPECT_EQ(MatchRegex(c.patterns, c.addr), c.want) << c.addr;
  }
  // The sink refers to locals of this test. A failing ASSERT returns at once, so the sink has to
  // be gone before the first one.
  log::SetSink(nullptr);
  // Two rows contain "(", which does not compile, and each logs it once. In the second of them "b"
  // is still tried afterwards and matches.
  ASSERT_EQ(logged.size(), 2u);
  for (const auto& line : logged) {
    EXPECT_NE(line.find("Regexp match error: "), std::string::npos) << line;
  }

  // A pattern is outside input: its error text stays on one log line.
  logged.clear();
  log::SetSink([&](std::string_view line) { logged.emplace_back(line); });
  EXPECT_FALSE(MatchRegex({"(\n2001/01/01 00:00:00 forged"}, "x"));
  log::SetSink(nullptr);
  ASSERT_EQ(logged.size(), 1u);
  // The single newline is the one that ends the log line; a raw one from the pattern would make
  // the count 2.
  EXPECT_EQ(std::count(logged[0].begin(), logged[0].end(), '\n'), 1) << logged[0];
}

TEST(GetFreePort, GivesAPortThatCanBeListenedOn) {
  auto port = GetFreePort();
  ASSERT_TRUE(port) << port.error().Message();
  EXPECT_GT(*port, 0);
  EXPECT_LT(*port, 65536);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket API takes the port in network byte order: 8080 is 0x1F90 and has to lie in memory
  // as 1F 90.
  addr.sin_port = htons(static_cast<uint16_t>(*port));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(GetFreePort, AlsoUDPGivesAPortFreeForBoth) {
  // One draw could hit a port that is free for UDP by luck, so the check is repeated. TCP and UDP
  // have separate port spaces, which is why each type gets its own bind.
  for (int i = 0; i < 20; ++i) {
    auto port = GetFreePort(true);
    ASSERT_TRUE(port) << port.error().Message();
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
      int fd = ::socket(AF_INET, type, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(*port));
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << *port << " type " << type;
      ::close(fd);
    }
  }
}

// The default of 7 serves as a marker: it survives a decode only if the decoder left the field
// alone.
struct Params {
  std::vector<std::string> acceptAddrs;
  int n = 7;
};
// nlohmann::json finds this by argument-dependent lookup, so it has to stay in the namespace of
// Params. The contains checks are what let an absent key keep the old value; at() alone would
// throw.
void from_json(const nlohmann::json& j, Params& p) {
  if (j.contains("acceptAddrs")) j.at("acceptAddrs").get_to(p.acceptAddrs);
  if (j.contains("n")) j.at("n").get_to(p.n);
}

TEST(JSONConvert, DecodesTheEncodedValueIntoTheTarget) {
  Params p;
  ASSERT_TRUE(JSONConvert(nlohmann::json{{"acceptAddrs", {"a", "b"}}, {"other", 1}}, p));
  EXPECT_EQ(p.acceptAddrs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.n, 7);

  // The source need not be a json value: a map with string keys encodes as an object, here {"n":
  // 3}.
  std::map<std::string, int> from{{"n", 3}};
  ASSERT_TRUE(JSONConvert(from, p));
  EXPECT_EQ(p.n, 3);

  Params bad;
  // Decoding a string into a vector throws a type error inside get_to, which JSONConvert turns
  // into a failed Status.
  auto st = JSONConvert(nlohmann::json{{"acceptAddrs", "not a list"}}, bad);
  EXPECT_FALSE(st);

  // A value of the wrong shape comes back as an error, not as an exception.
  std::string out;
  EXPECT_FALSE(JSONConvert(nlohmann::json{{"a", 1}}, out));
}

TEST(ParseExecError, GivesTheCommandsErrorTextOrTheMessage) {
  EXPECT_EQ(ParseExecError(std::optional<Error>()), "");
  EXPECT_EQ(ParseExecError(Status{}), "");
  Error exited = NewExitError(2, "RTNETLINK answers: File exists\n");
  EXPECT_EQ(exited.Message(), "exit status 2");
  EXPECT_EQ(exited.Code(), 2);
  EXPECT_EQ(ParseExecError(exited), "RTNETLINK answers: File exists\n");
  EXPECT_EQ(ParseExecError(Status(Fail(exited))), "RTNETLINK answers: File exists\n");
  // Wrapping changes the message but must not hide the command's output, so the text is looked up
  // through the chain of causes.
  EXPECT_EQ(ParseExecError(Wrap(exited, "route add failed")), "RTNETLINK answers: File exists\n");
  EXPECT_EQ(ParseExecError(Error::New("exec: \"ip\": not found")), "exec: \"ip\": not found");
}

TEST(Rand, IntnStaysInRange) {
  std::vector<int> counts(5);
  for (int i = 0; i < 1000; ++i) {
    int v = RandIntn(5);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 5);
    counts[v]++;
  }
  // With an even spread each value comes up about 200 times in 1000 draws, so a count of 0 points
  // to a value that cannot be drawn, not to bad luck.
  for (int c : counts) EXPECT_GT(c, 0);
}

// A fresh folder for one test, removed with its contents when the object goes. Declare it before
// whatever writes into it, so that it is destroyed last.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "karvel-util-XXXXXX").string();
    // mkdtemp replaces the X's in place and returns a pointer into tmpl, so it needs a writable
    // buffer, and the name is copied into path_ before tmpl ends.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    fs::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (fs::path(path_) / name).string(); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lists whatever is in the folder besides the live log, not just names shaped like backups. The
// stamps have a fixed width with the largest unit first, so the sorted list runs from oldest to
// newest.
std::vector<std::string> Backups(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name != "karvel.log") out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RotatingFile, BackupNameHasTheUTCStampBeforeTheExtension) {
  // 2024-02-29 13:04:05.007 UTC.
  int64_t ms = 1709211845007;
  EXPECT_EQ(RotatingFile::BackupName("/var/log/karvel.log", ms),
            "/var/log/karvel-2024-02-29T13-04-05.007.log");
  EXPECT_EQ(RotatingFile::BackupName("karvel", ms), "karvel-2024-02-29T13-04-05.007");
  // Only the last dot starts the extension, so "a.b" stays together in front of the stamp.
  EXPECT_EQ(RotatingFile::BackupName("a.b.txt", ms), "a.b-2024-02-29T13-04-05.007.txt");
}

TEST(RotatingFile, RotatesBeforeAWriteWouldPassTheMaximumAndKeepsTheNewestBackups) {
  TempDir dir;
  auto path = dir.File("karvel.log");
  const std::regex backup_name(R"(karvel-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)");
  std::string line(40, 'x');
  line.back() = '\n';
  std::vector<std::string> written;
  {
    RotatingFile file(path, 100, 2);
    for (int i = 0; i < 12; ++i) {
      // Replacing the first character keeps the length at 40 while making neighbouring lines
      // differ.
      std::string l = std::to_string(i % 10) + line.substr(1);
      ASSERT_TRUE(file.Write(l));
      written.push_back(l);
    }
  }
  // 40-byte lines, 100-byte files: two lines a file, the newest two moved files kept.
  EXPECT_EQ(ReadFile(path), written[10] + written[11]);
  auto backups = Backups(dir.Path());
  ASSERT_EQ(backups.size(), 2u);
  for (const auto& b : backups) EXPECT_TRUE(std::regex_match(b, backup_name)) << b;
  EXPECT_EQ(ReadFile(dir.File(backups[0])), written[6] + written[7]);
  EXPECT_EQ(ReadFile(dir.File(backups[1])), written[8] + written[9]);
  // Live file and backups alike must have mode 0600 exactly, with no access for group or others.
  for (const auto& e : fs::directory_iterator(dir.Path())) {
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(RotatingFile, AppendsToAnExistingFileThatHasRoomAndRotatesOneThatHasNot) {
  TempDir dir;
  auto path = dir.File("karvel.log");
  std::ofstream(path) << "old\n";
  {
    RotatingFile file(path, 10, 3);
    // The 4 bytes already in the file count: 4 + 4 = 8 fits into 10, so nothing is moved.
    ASSERT_TRUE(file.Write("new\n"));
  }
  EXPECT_EQ(ReadFile(path), "old\nnew\n");
  EXPECT_TRUE(Backups(dir.Path()).empty());
  {
    RotatingFile file(path, 10, 3);
    // 8 + 6 = 14 passes 10, so "old" and "new" move away together before this write.
    ASSERT_TRUE(file.Write("third\n"));
    // A line longer than the maximum still gets written, into a file of its own.
    ASSERT_TRUE(file.Write("a line that is longer than ten bytes\n"));
  }
  EXPECT_EQ(ReadFile(path), "a line that is longer than ten bytes\n");
  auto backups = Backups(dir.Path());
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(ReadFile(dir.File(backups[0])), "old\nnew\n");
  EXPECT_EQ(ReadFile(dir.File(backups[1])), "third\n");
  // Files of other names in the folder are left alone.
  std::ofstream(dir.File("karvel-notes.log")) << "keep";
  {
    // Here 0 means that no backup is kept, not that there is no limit: the file moved away by this
    // write goes along with the two older ones.
    RotatingFile file(path, 10, 0);
    ASSERT_TRUE(file.Write("after\n"));
  }
  EXPECT_EQ(Backups(dir.Path()), std::vector<std::string>{"karvel-notes.log"});
  EXPECT_EQ(ReadFile(path), "after\n");
}

}  // namespace
}  // namespace karvel::util
