/*
 * Tests administration against real parts: a configuration file in a temporary folder, a running
 * executor and, for the web tests, a server on a port chosen by the system. AdminTest calls
 * methods directly with chosen permission bits, or over HTTP through the web server. Raw sockets
 * are used where an HTTP client would add or repair headers. VeskAdminTest adds a tunnel with a
 * fake relay-session client whose rotation waits for the test. The file copy and the merged copy
 * start with different seeds, so a result shows which of them was read.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <httplib.h>

#include "app/admin/admin.h"
#include "app/admin/http_server.h"
#include "base/context.h"
#include "base/runtime.h"

namespace karvel::admin {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A TCP connection to 127.0.0.1:port (blocking), or -1.
int ConnectLocal(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or `limit` passed; what arrived.
std::string ReadAll(int fd, std::chrono::milliseconds limit) {
  // The deadline is fixed once and the time left is worked out before each poll, so a peer that
  // sends a byte now and then can't stretch the limit.
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // Zero means the time is up and a negative value an error; either way what has arrived so far
    // is returned.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends a raw request and gives the whole answer (the server closes: "Connection: close").
std::string RawHTTP(int port, const std::string& request, std::chrono::milliseconds limit = 20s) {
  int fd = ConnectLocal(port);
  // This text is no HTTP answer, so StatusOf turns it into -1 and a failed connection shows up as
  // a wrong status.
  if (fd < 0) return "connect failed";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out = ReadAll(fd, limit);
  ::close(fd);
  return out;
}

// In "HTTP/1.1 200 OK" the status starts at offset 9 and ends at 12, hence the length test. Text
// that is no HTTP/1 answer, an empty one included, gives -1.
int StatusOf(const std::string& response) {
  if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12) return -1;
  return std::atoi(response.c_str() + 9);
}

// headers must end each of its lines with CRLF. No Host is added, so a test can leave it out on
// purpose.
std::string PostText(const std::string& headers, const std::string& body) {
  return "POST /rpc/admin HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Builds an Admin without a tunnel over a fresh configuration file. The members are destroyed in
// reverse order, so admin_ goes before the copies, the token store and the executor it refers to.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folder.
    dir_ = std::filesystem::temp_directory_path() / ("karvel-admin-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto f = config::LoadOrNewConfig((dir_ / "config.json").string());
    ASSERT_TRUE(f) << f.error().Message();
    file_ = std::make_shared<config::Config>(std::move(*f));
    // The seed that getSeed returns. The web tests also search answers for these 64 letters to see
    // whether a method ran.
    merged_.Seed = std::string(64, 'a');
    admin_ = std::make_unique<Admin>(rt_.GetExecutor(), file_, &merged_, nullptr, "v1.2.3-0-abc", &tokens_);
  }
  void TearDown() override {
    // The Admin goes first, since a web server still running would be serving files from the
    // folder removed next.
    admin_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Skips both channels: the caller names the permission bits and gets the response before
  // encoding. Blocks until the method is done.
  rpcResp Call(const std::string& method, json params, uint8_t perm) {
    rpcReq r;
    r.method = method;
    r.params = std::move(params);
    return rt_.RunBlocking(admin_->handleRequest(r, perm));
  }

  Runtime rt_{2};
  std::filesystem::path dir_;
  std::shared_ptr<config::Config> file_;
  config::Config merged_;
  // The clock of tokens_, moved by hand. It is declared before the store so that it holds a value
  // when the store first reads the time.
  SystemClock::time_point now_ = SystemClock::now();
  TokenStore tokens_{600s, 300s, [this] { return now_; }};
  std::unique_ptr<Admin> admin_;
};

// getInfo and getLocalIP have bits 7 and run with any one bit; getSeed, getAddrs and setVeskConfig
// have 6, so the accepted bit 1 gives 6 & 1 = 0.
TEST_F(AdminTest, PermissionBitsDecideWhatRuns) {
  struct {
    const char* method;
    uint8_t perm;
    bool allowed;
  } cases[] = {
      {"getInfo", kPermAccepted, true},   {"getLocalIP", kPermAccepted, true}, {"getSeed", kPermAccepted, false},
      {"getAddrs", kPermAccepted, false}, {"getSeed", kPermAdmin, true},       {"getSeed", kPermWeb, true},
      {"noSuchMethod", 7, false},         {"setVeskConfig", kPermAccepted, false},
  };
  // An unknown method is denied with all three bits set, and with the same text as a forbidden
  // one.
  for (auto& c : cases) {
    auto r = Call(c.method, json::object(), c.perm);
    if (c.allowed) {
      EXPECT_TRUE(r.error.empty()) << c.method << ": " << r.error;
    } else {
      EXPECT_EQ(r.error, "permission denied") << c.method;
    }
  }
  // Null params must be as good as none, as a client may send them.
  auto info = Call("getInfo", nullptr, kPermAccepted);
  EXPECT_EQ(info.result["version"], "v1.2.3-0-abc");
  EXPECT_TRUE(info.result.contains("localIP"));
  EXPECT_FALSE(info.result.contains("veskServiceName"));  // empty: left out
}

// With a lifetime of 600 s the first token is issued at 0, replaced at 300, still accepted at 400
// and refused at 650. The second, issued at 300, is then 350 s old and still good.
TEST_F(AdminTest, TokensLiveTheirLifetimeAcrossOneRotation) {
  std::string first = tokens_.GetCurrentToken().token;
  EXPECT_EQ(first.size(), 64u);
  EXPECT_TRUE(tokens_.IsValid(first));
  now_ += 300s;
  tokens_.Rotate();
  now_ += 100s;  // issued 400 s ago: still valid
  EXPECT_TRUE(tokens_.IsValid(first));
  std::string second = tokens_.GetCurrentToken().token;
  EXPECT_NE(first, second);
  now_ += 250s;  // 650 s
  EXPECT_FALSE(tokens_.IsValid(first));
  EXPECT_TRUE(tokens_.IsValid(second));
  EXPECT_FALSE(tokens_.IsValid(""));
  // A token short of one character must not pass as a match.
  EXPECT_FALSE(tokens_.IsValid(second.substr(0, 63)));
  json j = tokens_.GetCurrentToken();
  EXPECT_TRUE(j["expiresAt"].is_number_integer());
}

// Follows both lists through set, add and remove. A list missing from the params or given as null
// keeps its value, and a request holding a bad pattern changes neither list.
TEST_F(AdminTest, AddressListsChangeAndBadPatternsChangeNothing) {
  auto r = Call("setAddrs", json{{"acceptAddrs", {"alice"}}}, kPermAdmin);
  ASSERT_TRUE(r.error.empty()) << r.error;
  r = Call("setAddrs", json{{"adminAddrs", {"root"}}}, kPermAdmin);
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_EQ(r.result["acceptAddrs"], json({"alice"}));  // left as it was
  EXPECT_EQ(r.result["adminAddrs"], json({"root"}));
  // "bob" is a good pattern, but the "(" beside it refuses the request as a whole, so "bob" must
  // not appear.
  r = Call("addAddrs", json{{"acceptAddrs", {"bob", "("}}}, kPermAdmin);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(file_->GetAcceptAddrs(), std::vector<std::string>{"alice"});
  r = Call("removeAddrs", json{{"acceptAddrs", {"alice"}}, {"adminAddrs", nullptr}}, kPermAdmin);
  ASSERT_TRUE(r.error.empty()) << r.error;
  // Removing the last entry leaves an empty list, which differs from an unset one: nullopt would
  // not equal this vector.
  EXPECT_EQ(file_->GetAcceptAddrs(), std::vector<std::string>{});
  EXPECT_EQ(file_->GetAdminAddrs(), std::vector<std::string>{"root"});
  // Saved to the file.
  auto reread = config::LoadOrNewConfig(file_->Path());
  // The file is read again from disk, which shows the change was saved and not just held in
  // memory.
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->GetAdminAddrs(), std::vector<std::string>{"root"});
  r = Call("setAddrs", json{{"acceptAddrs", "notalist"}}, kPermAdmin);
  EXPECT_FALSE(r.error.empty());
  // A pattern that does not compile refuses the whole request, whichever list holds it and
  // whichever the operation: neither list changes.
  ASSERT_TRUE(Call("setAddrs", json{{"acceptAddrs", {"alice", "bob"}}}, kPermAdmin).error.empty());
  // In the second params the accept list is fine and the bad pattern is in the admin list. A
  // method that applied the first list before checking the second would fail here.
  for (const char* method : {"setAddrs", "addAddrs", "removeAddrs"}) {
    for (auto params : {json{{"acceptAddrs", {"alice", "("}}, {"adminAddrs", {"root"}}},
                        json{{"acceptAddrs", {"alice"}}, {"adminAddrs", {"[z-a]"}}}}) {
      r = Call(method, params, kPermAdmin);
      EXPECT_NE(r.error.find("error parsing regexp"), std::string::npos) << method << " " << params.dump();
      EXPECT_EQ(file_->GetAcceptAddrs(), (std::vector<std::string>{"alice", "bob"})) << method;
      EXPECT_EQ(file_->GetAdminAddrs(), std::vector<std::string>{"root"}) << method;
    }
  }
}

// A change that can't be saved is answered with the save's error, and nothing changes: neither
// the lists nor the switch claim what the file lacks.
TEST_F(AdminTest, FailedSaveIsAnsweredWithItsError) {
  ASSERT_TRUE(Call("setAddrs", json{{"acceptAddrs", {"alice"}}, {"adminAddrs", {"root"}}}, kPermAdmin).error.empty());
  // Taken before the folder goes, to compare with after the refused setSeed.
  std::string seed = file_->Seed;
  // The folder of the file is gone, so no save can succeed.
  std::filesystem::remove_all(dir_);
  // The requests are valid in themselves, so the save is the one thing that can fail. They cover
  // each list with each operation, both lists at once, and the methods that write other settings.
  struct {
    const char* method;
    json params;
  } cases[] = {
      {"setAddrs", json{{"acceptAddrs", {"bob"}}}},
      {"setAddrs", json{{"adminAddrs", {"bob"}}}},
      {"addAddrs", json{{"acceptAddrs", {"bob"}}}},
      {"addAddrs", json{{"adminAddrs", {"bob"}}}},
      {"removeAddrs", json{{"acceptAddrs", {"alice"}}}},
      {"removeAddrs", json{{"adminAddrs", {"root"}}}},
      {"setAddrs", json{{"acceptAddrs", {"bob"}}, {"adminAddrs", {"bob"}}}},
      {"setAdminHttpApi", json{{"disable", true}}},
      {"setSeed", json{{"seed", std::string(64, 'c')}}},
      {"setVeskConfig", json{{"serviceName", "svc"}, {"country", {"US"}}, {"allowIp", {"1.2.3.4"}}}},
  };
  for (auto& c : cases) {
    auto r = Call(c.method, c.params, kPermAdmin);
    // The error has to name the file that couldn't be written, which tells a failed save from a
    // refusal for another reason.
    EXPECT_NE(r.error.find(file_->Path()), std::string::npos) << c.method << " " << c.params.dump() << ": " << r.error;
    EXPECT_TRUE(r.result.is_null()) << c.method;
    // The lists are compared after each case, so a change that was not taken back is pinned to the
    // method that left it.
    EXPECT_EQ(file_->GetAcceptAddrs(), std::vector<std::string>{"alice"}) << c.method;
    EXPECT_EQ(file_->GetAdminAddrs(), std::vector<std::string>{"root"}) << c.method;
    EXPECT_FALSE(file_->DisableAdminHTTPAPI);
    EXPECT_FALSE(merged_.DisableAdminHTTPAPI);
    EXPECT_EQ(file_->Seed, seed);
    EXPECT_TRUE(file_->VeskServiceName.empty() && file_->VeskCountry.empty() && file_->VeskAllowIp.empty());
    // setVeskConfig writes the file copy first, so a failed save must keep the new values out of
    // the merged copy as well.
    EXPECT_TRUE(merged_.VeskServiceName.empty() && merged_.VeskCountry.empty() && merged_.VeskAllowIp.empty());
  }
  std::filesystem::create_directories(dir_);
}

TEST_F(AdminTest, AbsentParamsFieldsTakeTheirZeroValue) {
  // Starts from true, so that the false expected next can't be the untouched initial value.
  ASSERT_EQ(Call("setAdminHttpApi", json{{"disable", true}}, kPermAdmin).result, "success");
  EXPECT_TRUE(merged_.DisableAdminHTTPAPI);
  // As decoding into the params record: an absent field is false, not an error.
  auto r = Call("setAdminHttpApi", json::object(), kPermAdmin);
  EXPECT_TRUE(r.error.empty()) << r.error;
  EXPECT_FALSE(merged_.DisableAdminHTTPAPI);
  EXPECT_FALSE(file_->DisableAdminHTTPAPI);
  // A field of the wrong type still fails.
  EXPECT_FALSE(Call("setAdminHttpApi", json{{"disable", "yes"}}, kPermAdmin).error.empty());
  // An absent seed is the empty seed, which the seed check refuses.
  std::string seed = file_->Seed;
  EXPECT_FALSE(Call("setSeed", json::object(), kPermAdmin).error.empty());
  EXPECT_EQ(file_->Seed, seed);
}

TEST_F(AdminTest, NumbersThatAreNoIntegerOfTheFieldAreRefused) {
  // The values lie outside int64 or have a fraction: 18446744073709551615 is 2^64 - 1, about twice
  // the largest int64, and 1.5 has no exact integer.
  for (const json& n : {json(1.18e21), json(1.5), json(-1e30), json(18446744073709551615ull)}) {
    auto r = Call("getLog", json{{"maxSize", n}}, kPermAdmin);
    EXPECT_NE(r.error.find("number"), std::string::npos) << n.dump() << " -> " << r.error;
  }
  EXPECT_FALSE(Call("getLog", json{{"maxSize", "10"}}, kPermAdmin).error.empty());
  // The largest int64 is still accepted. No log file is named here, so the call succeeds with an
  // empty text.
  EXPECT_TRUE(Call("getLog", json{{"maxSize", 9223372036854775807ll}}, kPermAdmin).error.empty());
}

// The file copy takes the new seed while getSeed keeps answering with the merged one. A text that
// is no seed and a number are both refused, the number already when the field is decoded.
TEST_F(AdminTest, SeedChangesOnlyTheFile) {
  auto r = Call("setSeed", json{{"seed", std::string(64, 'b')}}, kPermAdmin);
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_EQ(r.result, "success");
  EXPECT_EQ(Call("getSeed", nullptr, kPermAdmin).result, std::string(64, 'a'));
  EXPECT_EQ(file_->Seed, std::string(64, 'b'));
  r = Call("setSeed", json{{"seed", "xyz"}}, kPermAdmin);
  EXPECT_FALSE(r.error.empty());
  r = Call("setSeed", json{{"seed", 5}}, kPermAdmin);
  EXPECT_FALSE(r.error.empty());
}

TEST_F(AdminTest, LogIsTrimmedToTheLimits) {
  // Without a log file name the answer is an empty text and no error.
  EXPECT_EQ(Call("getLog", json{{"maxSize", 10}}, kPermAdmin).result, "");
  std::string text;
  // The letters run through the alphabet, so a tail that starts one place off differs from the
  // expected one.
  for (int i = 0; i < 5000; ++i) text += static_cast<char>('a' + i % 26);
  auto path = dir_ / "karvel.log";
  std::ofstream(path) << text;
  merged_.LogFileName = path.string();
  merged_.LogAPIResponseSize = 1000;
  // The smaller of the two limits decides: 100 of 5000 bytes start at offset 4900. With maxSize 0
  // or absent the configured 1000 remains, which starts at 4000.
  EXPECT_EQ(Call("getLog", json{{"maxSize", 100}}, kPermAdmin).result, text.substr(4900));
  EXPECT_EQ(Call("getLog", json{{"maxSize", 0}}, kPermAdmin).result, text.substr(4000));
  EXPECT_EQ(Call("getLog", json::object(), kPermAdmin).result, text.substr(4000));
  // Numbers an int64 can't hold are the decoder's error, not a conversion.
  for (json bad : {json(1.18e21), json(-1e300), json(1.5), json(18446744073709551615u), json("100")}) {
    auto r = Call("getLog", json{{"maxSize", bad}}, kPermAdmin);
    EXPECT_FALSE(r.error.empty()) << bad.dump();
    EXPECT_TRUE(r.result.is_null()) << bad.dump();
  }
  merged_.LogFileName = (dir_ / "missing.log").string();
  // A log that is named but can't be opened is an error, unlike one that isn't named.
  EXPECT_FALSE(Call("getLog", json::object(), kPermAdmin).error.empty());
}

// Walks one server through the API, the switch that turns the API off, and the static files. The
// order matters: after setAdminHttpApi the remaining API calls are refused.
TEST_F(AdminTest, HttpServer) {
  std::filesystem::create_directories(dir_ / "web" / "static");
  std::ofstream(dir_ / "web" / "index.html") << "<html>hi</html>";
  std::ofstream(dir_ / "web" / "static" / "app.js") << "var x = 1;";
  // Lies beside the web root, where a path with ".." would lead.
  std::ofstream(dir_ / "secret.txt") << "no";
  merged_.WebRootPath = (dir_ / "web").string();
  ASSERT_TRUE(admin_->StartWebServer("127.0.0.1:0"));
  // The port is known just after the start, because 0 in the listen address lets the system
  // choose.
  httplib::Client c("127.0.0.1", admin_->WebPort());
  auto post = [&](const std::string& body) { return c.Post("/rpc/admin", body, "application/json"); };

  auto r = post(R"({"method":"noSuch"})");
  ASSERT_TRUE(r);
  // Errors of a method come with status 200 and an "error" key; 400 is for a body that can't be
  // parsed.
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body)["error"], "permission denied");
  r = post(R"({"method":"getAdminToken"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body).contains("result"), false);  // null: the overlay server is not running
  r = post("not json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(json::parse(r->body).contains("error"));
  r = post(R"({"method":"getSeed"})");
  EXPECT_EQ(json::parse(r->body)["result"], std::string(64, 'a'));
  // The web may turn itself off. This request is still answered with success, and the next one
  // finds the API disabled.
  r = post(R"({"method":"setAdminHttpApi","params":{"disable":true}})");
  EXPECT_EQ(json::parse(r->body)["result"], "success");
  r = post(R"({"method":"getSeed"})");
  EXPECT_EQ(json::parse(r->body)["error"], "Web API is disabled");

  // The static files are served although the API is off, as the switch is tested in the post
  // handler alone.
  auto g = c.Get("/");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->body, "<html>hi</html>");
  g = c.Get("/static/app.js");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->body, "var x = 1;");
  g = c.Get("/static/../../secret.txt");
  ASSERT_TRUE(g);
  EXPECT_NE(g->body, "no");
  g = c.Get("/static/");
  ASSERT_TRUE(g);
  EXPECT_NE(g->status, 200);  // no directory listing
  admin_->StopWebServer();
}

// Only JSON from a page of this server's own host reaches the methods: a page under a name that
// resolves to this machine (DNS rebinding) names that name in Host, and a browser posts text or
// form bodies across origins without asking.
TEST_F(AdminTest, WebApiTakesOnlyJSONAddressedToThisServer) {
  ASSERT_TRUE(admin_->StartWebServer("127.0.0.1:0"));
  const std::string port = std::to_string(admin_->WebPort());
  // Hides the json alias within this test; here it is a header line.
  const std::string json = "Content-Type: application/json\r\n";
  struct {
    std::string headers;
    int status;
  } cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n" + json, 200},
      {"Host: localhost\r\nContent-Type: application/json; charset=utf-8\r\n", 200},
      {"Host: LocalHost:" + port + "\r\n" + json, 200},
      {"Host: [::1]:" + port + "\r\n" + json, 200},
      {"Host: 127.8.9.10\r\n" + json, 200},
      {"Host: rebind.example:" + port + "\r\n" + json, 403},
      {"Host: 127.0.0.1.rebind.example:" + port + "\r\n" + json, 403},
      {json, 403},  // no Host at all
      {"Host: 127.0.0.1:" + port + "\r\nContent-Type: text/plain\r\n", 415},
      {"Host: 127.0.0.1:" + port + "\r\nContent-Type: application/x-www-form-urlencoded\r\n", 415},
      {"Host: 127.0.0.1:" + port + "\r\nContent-Type: application/jsonp\r\n", 415},
      {"Host: 127.0.0.1:" + port + "\r\n", 415},
  };
  for (auto& c : cases) {
    // Sent raw because an HTTP client would fill in a Host header of its own.
    std::string r = RawHTTP(admin_->WebPort(), PostText(c.headers, R"({"method":"getSeed"})"));
    EXPECT_EQ(StatusOf(r), c.status) << c.headers << r;
    // The seed must be in the answer exactly when the status is 200, which shows that a refused
    // request did not reach the method.
    EXPECT_EQ(r.find(std::string(64, 'a')) != std::string::npos, c.status == 200) << c.headers << r;
  }
  admin_->StopWebServer();

  // The host the server listens on is its own; listening on every address admits any address
  // but no name.
  struct {
    const char* host;
    const char* listen;
    bool allowed;
  } hosts[] = {
      {"myhost:8000", "myhost", true},       {"MYHOST", "myhost", true},
      {"otherhost:8000", "myhost", false},   {"192.168.1.5:8000", "192.168.1.5", true},
      {"192.168.1.6:8000", "192.168.1.5", false}, {"192.168.1.6:8000", "0.0.0.0", true},
      {"[fe80::1]:8000", "", true},          {"rebind.example:8000", "", false},
      {"rebind.example", "::", false},       {"[::1]", "192.168.1.5", true},
      {"", "", false},                       {"localhost.rebind.example", "", false},
  };
  // Asks the check directly, as the test can't listen on these hosts. A port is ignored, case
  // doesn't matter, and a loopback address is accepted even when the server listens on another
  // address.
  for (auto& h : hosts) EXPECT_EQ(HostAllowed(h.host, h.listen), h.allowed) << h.host << " on " << h.listen;
}

// Symbolic links that lead out of the web root are not followed, nor is a path cut short by NUL.
TEST_F(AdminTest, StaticFilesStayInsideTheWebRoot) {
  namespace fs = std::filesystem;
  // Sets up a web root with links of several kinds: an absolute and a relative one that lead out,
  // one that stays inside, a whole folder that is a link, and one in place of a file with its own
  // route.
  fs::create_directories(dir_ / "web" / "static");
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "web" / "index.html") << "<html>hi</html>";
  std::ofstream(dir_ / "web" / "static" / "app.js") << "var x = 1;";
  std::ofstream(dir_ / "secret.txt") << "SECRET";
  std::ofstream(dir_ / "outside" / "a.txt") << "SECRET";
  fs::create_symlink(dir_ / "secret.txt", dir_ / "web" / "static" / "leak.txt");
  fs::create_symlink("../../secret.txt", dir_ / "web" / "static" / "rel.txt");
  fs::create_symlink("app.js", dir_ / "web" / "static" / "inner.js");
  // Here the file itself is no link; the folder above it is. The check has to resolve the whole
  // path to notice.
  fs::create_symlink(dir_ / "outside", dir_ / "web" / "img");
  // sw.js is served by its own handler and not by the mounted folders, so this covers the second
  // place where files are opened.
  fs::create_symlink(dir_ / "secret.txt", dir_ / "web" / "sw.js");
  merged_.WebRootPath = (dir_ / "web").string();
  ASSERT_TRUE(admin_->StartWebServer("127.0.0.1:0"));
  struct {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/", 200, "<html>hi</html>"},
      {"/static/app.js", 200, "var x = 1;"},
      {"/static/inner.js", 200, "var x = 1;"},  // a link that stays inside is served
      {"/static/leak.txt", 404, nullptr},
      {"/static/rel.txt", 404, nullptr},
      {"/img/a.txt", 404, nullptr},
      {"/sw.js", 404, nullptr},
      {"/static/app.js%00.png", 400, nullptr},
      {"/static/%00", 400, nullptr},
  };
  for (auto& c : cases) {
    // Sent raw so that %00 arrives as written; the server decodes it to a NUL and answers 400.
    std::string r = RawHTTP(admin_->WebPort(), std::string("GET ") + c.path +
                                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusOf(r), c.status) << c.path << "\n" << r;
    // Checked for each path, also those answered with 200, since a right status alone would not
    // rule out the wrong file.
    EXPECT_EQ(r.find("SECRET"), std::string::npos) << c.path;
    if (c.body) {
      EXPECT_NE(r.find(c.body), std::string::npos) << c.path << "\n" << r;
    }
  }
  admin_->StopWebServer();
}

// The listening socket fails under the server (as an unexpected accept error does); the server
// takes its address again instead of ending the API for good.
TEST_F(AdminTest, WebServerListensAgainAfterItsAcceptFails) {
  ASSERT_TRUE(admin_->StartWebServer("127.0.0.1:0"));
  int port = admin_->WebPort();
  const std::string req = PostText("Host: 127.0.0.1\r\nContent-Type: application/json\r\n", R"({"method":"getSeed"})");
  // Shows that the server worked before its socket is broken, so the later 200 means a recovery.
  ASSERT_EQ(StatusOf(RawHTTP(port, req)), 200);
  int listener = -1;
  // The server runs in this process, so its listening socket is among the process's own
  // descriptors, which Linux lists in this folder.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    int on = 0;
    socklen_t len = sizeof on;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    // SO_ACCEPTCONN is set for a listening socket and not for a connection, so accepted
    // connections on the same port are passed over. Descriptors that are no sockets fail the first
    // call.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port) {
      listener = fd;
    }
  }
  ASSERT_GE(listener, 0);
  ::shutdown(listener, SHUT_RDWR);  // the pending accept fails with EINVAL
  auto until = std::chrono::steady_clock::now() + 20s;
  int status = -1;
  // The server pauses for a second before it binds again, so early tries may be refused and give
  // -1. The loop leaves it 20 s.
  while (status != 200 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(200ms);
    status = StatusOf(RawHTTP(port, req, 5s));
  }
  EXPECT_EQ(status, 200);
  admin_->StopWebServer();
}

// A huge body is refused before it is read; a client that sends its request slowly is cut off
// once the request's time is up; more connections than the cap are refused at once.
TEST_F(AdminTest, SlowOrLargeRequestsDoNotHoldTheServer) {
  WebLimits limits;
  limits.requestTimeout = 1500ms;
  // Room for the four slow clients below and one ordinary request beside them; the last part of
  // the test fills all six.
  limits.maxConnections = 6;
  // The limits are copied when the server is created, so they have to be set before the start.
  admin_->SetWebLimits(limits);
  ASSERT_TRUE(admin_->StartWebServer("127.0.0.1:0"));
  int port = admin_->WebPort();
  const std::string json = "Host: 127.0.0.1\r\nContent-Type: application/json\r\n";

  // 1 GiB announced, not a byte of it sent: the answer comes at once.
  std::string big = RawHTTP(port, "POST /rpc/admin HTTP/1.1\r\n" + json +
                                      "Content-Length: 1073741824\r\nConnection: close\r\n\r\n{",
                            8s);
  EXPECT_EQ(StatusOf(big), 413) << big;
  // Just over the limit, sent whole: refused as well; at the limit: read.
  std::string over(limits.maxBody + 1, ' ');
  // The body is nothing but spaces, which would give 400 if it were parsed; 413 shows that the
  // size was judged first.
  EXPECT_EQ(StatusOf(RawHTTP(port, PostText(json, over))), 413);
  // The JSON text is 20 bytes long, so the padding brings the body to exactly maxBody. Spaces
  // after the value are valid JSON.
  std::string at = R"({"method":"getSeed"})" + std::string(limits.maxBody - 20, ' ');
  EXPECT_EQ(StatusOf(RawHTTP(port, PostText(json, at))), 200);

  // Slow clients, each sending one header line every 300 ms and never finishing.
  std::vector<int> slow;
  for (int i = 0; i < 4; ++i) {
    int fd = ConnectLocal(port);
    ASSERT_GE(fd, 0);
    // The empty line that ends the headers is missing, so the server keeps waiting for more.
    std::string start = "POST /rpc/admin HTTP/1.1\r\n" + json;
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  // Meanwhile the API answers others.
  EXPECT_EQ(StatusOf(RawHTTP(port, PostText(json, R"({"method":"getSeed"})"), 8s)), 200);
  auto until = std::chrono::steady_clock::now() + 15s;
  size_t cut = 0;
  std::vector<bool> open(slow.size(), true);
  while (cut < slow.size() && std::chrono::steady_clock::now() < until) {
    for (size_t i = 0; i < slow.size(); ++i) {
      if (!open[i]) continue;
      char b;
      ssize_t n = ::recv(slow[i], &b, 1, MSG_DONTWAIT);
      // Counts as cut off when the connection is closed or broken, or when an answer arrives,
      // since the server then gave up waiting. Having nothing to read yet is the ordinary case of
      // a client still held.
      bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || n > 0;
      if (!gone && ::send(slow[i], "X-Slow: 1\r\n", 11, MSG_NOSIGNAL) < 0) gone = true;
      if (gone) {
        open[i] = false;
        ++cut;
      }
    }
    // The pause is much shorter than the limit of 1500 ms, so a timeout between two reads would
    // not end these clients; just a limit on the whole request does.
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(cut, slow.size()) << "slow clients still held after 15 s";
  for (int fd : slow) ::close(fd);

  // Idle connections up to the cap; one more is refused at once, not queued.
  limits.requestTimeout = 20s;
  // The server is started again because a running one keeps its old limits. The longer timeout
  // stops the idle connections from being cut while the cap is tested.
  admin_->StopWebServer();
  admin_->SetWebLimits(limits);
  ASSERT_TRUE(admin_->StartWebServer("127.0.0.1:0"));
  port = admin_->WebPort();
  std::vector<int> idle;
  for (size_t i = 0; i < limits.maxConnections; ++i) idle.push_back(ConnectLocal(port));
  // Gives the server time to accept the six connections, so that the next one is really the
  // seventh.
  std::this_thread::sleep_for(300ms);
  std::string busy = RawHTTP(port, PostText(json, R"({"method":"getSeed"})"), 8s);
  EXPECT_EQ(StatusOf(busy), 503) << busy;
  // The refusal must come before the method runs, so the seed is not in the answer.
  EXPECT_EQ(busy.find(std::string(64, 'a')), std::string::npos);
  for (int fd : idle) ::close(fd);
  // Freed again.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  int status = 0;
  // The server notices the closed connections after a moment, so refusals in between are allowed
  // and the request is repeated.
  while (status != 200 && std::chrono::steady_clock::now() < deadline) {
    status = StatusOf(RawHTTP(port, PostText(json, R"({"method":"getSeed"})"), 8s));
    if (status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200);
  admin_->StopWebServer();
}

}  // namespace
}  // namespace karvel::admin

namespace karvel::admin {
namespace {

// The relay-session client as administration reaches it: what it was given, and a rotation that
// goes on until the test lets it end.
class FakeVesk : public tunnel::VeskControl {
 public:
  // The configuration is recorded before the refusal, so a test can see what was offered even when
  // it was turned down.
  Status SetConfig(const relaysession::Config& conf) override {
    std::lock_guard lk(mu);
    configs.push_back(conf);
    if (!refuse.empty()) return Fail(Error::New(refuse));
    return {};
  }
  awaitable<Status> RotateAll() override {
    // Counted on the way in and again on the way out; between the two, the rotation polls release
    // every 5 ms, which lets a test catch it while it runs.
    ++rotationsStarted;
    while (!release.load()) co_await SleepFor(std::chrono::milliseconds(5));
    ++rotationsDone;
    co_return Status{};
  }
  std::optional<relaysession::PubAddrs> GetPubAddrs() const override {
    std::lock_guard lk(mu);
    return pubAddrs;
  }

  // Guards configs and pubAddrs, which the executor's threads and the test both touch.
  mutable std::mutex mu;
  std::vector<relaysession::Config> configs;
  // When not empty, SetConfig fails with this text.
  std::string refuse;
  std::optional<relaysession::PubAddrs> pubAddrs;
  std::atomic<int> rotationsStarted{0}, rotationsDone{0};
  std::atomic<bool> release{false};
};

// Polls every 5 ms and gives false once the limit has passed. The condition is tested before the
// clock, so one that already holds succeeds at once.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class VeskAdminTest : public AdminTest {
 protected:
  // Replaces the Admin of SetUp with one that has a tunnel, so it must be called before a test
  // starts a server or changes the method table. Tests that leave it out run without a tunnel.
  void UseTunnel() {
    tunnel_ = std::make_shared<tunnel::Tunnel>();
    tunnel_->SetVeskClient(vesk_);
    admin_ = std::make_unique<Admin>(rt_.GetExecutor(), file_, &merged_, tunnel_, "v1.2.3-0-abc", &tokens_);
  }
  // Reads the file from disk and not from file_, so what it shows has been saved.
  json FileJSON() {
    std::ifstream f(dir_ / "config.json");
    return json::parse(f);
  }
  std::shared_ptr<FakeVesk> vesk_ = std::make_shared<FakeVesk>();
  std::shared_ptr<tunnel::Tunnel> tunnel_;
};

// Several items hold a comma on purpose: "US, CA" has to stay one item and not become two
// countries.
const json kVeskParams = {{"serviceName", "svc"},
                          {"country", {"US, CA", "DE"}},
                          {"allowVyxAddr", {"relay.a,relay.b"}},
                          {"disallowVyxAddr", {"relay.c"}},
                          {"allowIp", {"1.2.3.4"}},
                          {"disallowIp", {"5.6.7.8, 9.9.9.9"}}};

// Over HTTP, without a relay-session client: both copies change, the file is saved, and
// "getInfo" reports the new name and countries.
TEST_F(VeskAdminTest, SetVeskConfigOverHttpSavesTheFileAndTheMergedCopy) {
  ASSERT_TRUE(admin_->StartWebServer("127.0.0.1:0"));
  httplib::Client c("127.0.0.1", admin_->WebPort());
  auto r = c.Post("/rpc/admin", json{{"method", "setVeskConfig"}, {"params", kVeskParams}}.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body)["result"], "success") << r->body;

  // The file must hold the items as they were sent, commas included, under its own key names.
  json f = FileJSON();
  EXPECT_EQ(f["veskServiceName"], "svc");
  EXPECT_EQ(f["veskCountry"], json({"US, CA", "DE"}));
  EXPECT_EQ(f["veskAllowVyxAddr"], json({"relay.a,relay.b"}));
  EXPECT_EQ(f["veskDisallowVyxAddr"], json({"relay.c"}));
  EXPECT_EQ(f["veskAllowIp"], json({"1.2.3.4"}));
  EXPECT_EQ(f["veskDisallowIp"], json({"5.6.7.8, 9.9.9.9"}));
  EXPECT_EQ(file_->VeskServiceName, "svc");
  EXPECT_EQ(merged_.VeskServiceName, "svc");
  EXPECT_EQ(merged_.VeskCountry, (std::vector<std::string>{"US, CA", "DE"}));
  EXPECT_EQ(merged_.VeskDisallowIp, (std::vector<std::string>{"5.6.7.8, 9.9.9.9"}));

  r = c.Post("/rpc/admin", R"({"method":"getInfo"})", "application/json");
  ASSERT_TRUE(r);
  auto info = json::parse(r->body)["result"];
  EXPECT_EQ(info["veskServiceName"], "svc");
  EXPECT_EQ(info["veskCountry"], json({"US, CA", "DE"}));
  // Without a tunnel there are no prices, and an empty list is left out.
  EXPECT_FALSE(info.contains("inPrice"));

  // Clearing is a change too: empty lists and name.
  r = c.Post("/rpc/admin", R"({"method":"setVeskConfig","params":{}})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["result"], "success") << r->body;
  f = FileJSON();
  // Empty values are left out of the file, so clearing a setting removes its key.
  EXPECT_FALSE(f.contains("veskServiceName"));
  EXPECT_FALSE(f.contains("veskCountry"));
  EXPECT_TRUE(merged_.VeskCountry.empty());
  admin_->StopWebServer();
}

TEST_F(VeskAdminTest, SetVeskConfigHandsTheFiltersToTheRelayClientAndRotatesWithoutWaiting) {
  UseTunnel();
  // The web bit alone is enough for this method, and the call returns although release is still
  // false.
  auto r = Call("setVeskConfig", kVeskParams, kPermWeb);
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_EQ(r.result, "success");
  EXPECT_EQ(FileJSON()["veskServiceName"], "svc");

  {
    std::lock_guard lk(vesk_->mu);
    ASSERT_EQ(vesk_->configs.size(), 1u);
    const auto& c = vesk_->configs[0];
    EXPECT_EQ(c.VeskServiceName, "svc");
    ASSERT_TRUE(c.VeskIPFilter);
    std::vector<std::string> allow, deny;
    for (auto& l : c.VeskIPFilter->Allow) allow.push_back(l.CountryCode + "|" + l.IP);
    for (auto& l : c.VeskIPFilter->Disallow) deny.push_back(l.CountryCode + "|" + l.IP);
    // Items are taken whole: no split at commas.
    EXPECT_EQ(allow, (std::vector<std::string>{"US, CA|", "DE|", "|1.2.3.4"}));
    EXPECT_EQ(deny, (std::vector<std::string>{"|5.6.7.8, 9.9.9.9"}));
    ASSERT_TRUE(c.VeskVyxFilter);
    ASSERT_EQ(c.VeskVyxFilter->Allow.size(), 1u);
    EXPECT_EQ(c.VeskVyxFilter->Allow[0].Address, "relay.a,relay.b");
    ASSERT_EQ(c.VeskVyxFilter->Disallow.size(), 1u);
    EXPECT_EQ(c.VeskVyxFilter->Disallow[0].Address, "relay.c");
    // Nothing else is set.
    EXPECT_TRUE(c.VeskMaxPrice.empty());
    EXPECT_FALSE(c.SessionConfig);
    EXPECT_EQ(c.NumVeskListeners, 0);
  }
  // The answer came while the rotation still runs.
  EXPECT_TRUE(WaitUntil([&] { return vesk_->rotationsStarted.load() == 1; }));
  EXPECT_EQ(vesk_->rotationsDone.load(), 0);
  // Lets the waiting rotation end, so that none is left running when the fake refuses the next
  // request.
  vesk_->release = true;
  EXPECT_TRUE(WaitUntil([&] { return vesk_->rotationsDone.load() == 1; }));

  // Refused by the relay-session client: its text, the file already saved, no rotation.
  vesk_->refuse = "bad filter";
  auto params = kVeskParams;
  params["serviceName"] = "other";
  r = Call("setVeskConfig", params, kPermAdmin);
  EXPECT_EQ(r.error, "bad filter");
  // The file is saved before the client is asked, so the refused name is stored all the same.
  EXPECT_EQ(FileJSON()["veskServiceName"], "other");
  // A rotation started by mistake would run on another thread; the pause gives it time to show
  // before the count is compared.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(vesk_->rotationsStarted.load(), 1);

  // A single text is no list, so decoding fails before anything is changed.
  r = Call("setVeskConfig", {{"country", "US"}}, kPermAdmin);
  EXPECT_FALSE(r.error.empty()) << "a country that is no list";
}

TEST_F(VeskAdminTest, GetInfoGivesThePricesOfThePublicAddressesThatHaveAnIP) {
  UseTunnel();
  auto info = Call("getInfo", nullptr, kPermAccepted);
  ASSERT_TRUE(info.error.empty()) << info.error;
  // The fake has no public addresses yet, so both price lists are empty and left out.
  EXPECT_FALSE(info.result.contains("inPrice")) << "no exits yet";
  EXPECT_FALSE(info.result.contains("outPrice"));

  relaysession::PubAddrs addrs;
  // Two entries must be skipped: the one that is unset and the one without an IP, whose price "9"
  // would stand out in the result.
  addrs.Addrs = std::vector<std::optional<relaysession::PubAddr>>{
      relaysession::PubAddr{"1.2.3.4", 30001, "0.1", "0.2"},
      std::nullopt,
      relaysession::PubAddr{"", 30002, "9", "9"},
      relaysession::PubAddr{"5.6.7.8", 30003, "0.3", "0.4"},
  };
  {
    std::lock_guard lk(vesk_->mu);
    vesk_->pubAddrs = addrs;
  }
  info = Call("getInfo", nullptr, kPermAccepted);
  ASSERT_TRUE(info.error.empty()) << info.error;
  // Of four entries the first and the last remain, in order and at the same index in both lists.
  EXPECT_EQ(info.result["inPrice"], json({"0.1", "0.3"}));
  EXPECT_EQ(info.result["outPrice"], json({"0.2", "0.4"}));
}

// With a rotation each second and a context of 1500 ms, one rotation falls at about 1 s. The first
// token is then about 1.5 s old, still under its lifetime of 2 s, so it stays valid though it is
// no longer the current one.
TEST(TokenStoreLoop, RotatesUntilItsContextEnds) {
  Runtime rt(2);
  TokenStore store(std::chrono::seconds(2), std::chrono::seconds(1));
  std::string first = store.GetCurrentToken().token;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(1500));
  rt.RunBlocking(store.Start(ctx));  // returns once the context ends
  EXPECT_NE(store.GetCurrentToken().token, first);
  EXPECT_TRUE(store.IsValid(first));  // the previous slot is still accepted
  cancel();
}

}  // namespace
}  // namespace karvel::admin
