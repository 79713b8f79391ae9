#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <httplib.h>

#include "app/admin/admin.h"
#include "base/runtime.h"

namespace karvel::admin {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("karvel-admin-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto f = config::LoadOrNewConfig((dir_ / "config.json").string());
    ASSERT_TRUE(f) << f.error().Message();
    file_ = std::make_shared<config::Config>(std::move(*f));
    merged_.Seed = std::string(64, 'a');
    admin_ = std::make_unique<Admin>(rt_.GetExecutor(), file_, &merged_, nullptr, "v1.2.3-0-abc", &tokens_);
  }
  void TearDown() override {
    admin_.reset();
    std::filesystem::remove_all(dir_);
  }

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
  SystemClock::time_point now_ = SystemClock::now();
  TokenStore tokens_{600s, 300s, [this] { return now_; }};
  std::unique_ptr<Admin> admin_;
};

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
  for (auto& c : cases) {
    auto r = Call(c.method, json::object(), c.perm);
    if (c.allowed) {
      EXPECT_TRUE(r.error.empty()) << c.method << ": " << r.error;
    } else {
      EXPECT_EQ(r.error, "permission denied") << c.method;
    }
  }
  auto info = Call("getInfo", nullptr, kPermAccepted);
  EXPECT_EQ(info.result["version"], "v1.2.3-0-abc");
  EXPECT_TRUE(info.result.contains("localIP"));
  EXPECT_FALSE(info.result.contains("veskServiceName"));  // empty: left out
}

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
  EXPECT_FALSE(tokens_.IsValid(second.substr(0, 63)));
  json j = tokens_.GetCurrentToken();
  EXPECT_TRUE(j["expiresAt"].is_number_integer());
}

TEST_F(AdminTest, AddressListsChangeAndBadPatternsChangeNothing) {
  auto r = Call("setAddrs", json{{"acceptAddrs", {"alice"}}}, kPermAdmin);
  ASSERT_TRUE(r.error.empty()) << r.error;
  r = Call("setAddrs", json{{"adminAddrs", {"root"}}}, kPermAdmin);
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_EQ(r.result["acceptAddrs"], json({"alice"}));  // left as it was
  EXPECT_EQ(r.result["adminAddrs"], json({"root"}));
  r = Call("addAddrs", json{{"acceptAddrs", {"bob", "("}}}, kPermAdmin);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(file_->GetAcceptAddrs(), std::vector<std::string>{"alice"});
  r = Call("removeAddrs", json{{"acceptAddrs", {"alice"}}, {"adminAddrs", nullptr}}, kPermAdmin);
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_EQ(file_->GetAcceptAddrs(), std::vector<std::string>{});
  EXPECT_EQ(file_->GetAdminAddrs(), std::vector<std::string>{"root"});
  // Saved to the file.
  auto reread = config::LoadOrNewConfig(file_->Path());
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->GetAdminAddrs(), std::vector<std::string>{"root"});
  r = Call("setAddrs", json{{"acceptAddrs", "notalist"}}, kPermAdmin);
  EXPECT_FALSE(r.error.empty());
  // A pattern that does not compile refuses the whole request, whichever list holds it and
  // whichever the operation: neither list changes.
  ASSERT_TRUE(Call("setAddrs", json{{"acceptAddrs", {"alice", "bob"}}}, kPermAdmin).error.empty());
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

TEST_F(AdminTest, AbsentParamsFieldsTakeTheirZeroValue) {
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
  for (const json& n : {json(1.18e21), json(1.5), json(-1e30), json(18446744073709551615ull)}) {
    auto r = Call("getLog", json{{"maxSize", n}}, kPermAdmin);
    EXPECT_NE(r.error.find("cannot use number"), std::string::npos) << n.dump() << " -> " << r.error;
  }
  EXPECT_FALSE(Call("getLog", json{{"maxSize", "10"}}, kPermAdmin).error.empty());
  EXPECT_TRUE(Call("getLog", json{{"maxSize", 9223372036854775807ll}}, kPermAdmin).error.empty());
}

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
  EXPECT_EQ(Call("getLog", json{{"maxSize", 10}}, kPermAdmin).result, "");
  std::string text;
  for (int i = 0; i < 5000; ++i) text += static_cast<char>('a' + i % 26);
  auto path = dir_ / "karvel.log";
  std::ofstream(path) << text;
  merged_.LogFileName = path.string();
  merged_.LogAPIResponseSize = 1000;
  EXPECT_EQ(Call("getLog", json{{"maxSize", 100}}, kPermAdmin).result, text.substr(4900));
  EXPECT_EQ(Call("getLog", json{{"maxSize", 0}}, kPermAdmin).result, text.substr(4000));
  EXPECT_EQ(Call("getLog", json::object(), kPermAdmin).result, text.substr(4000));
  merged_.LogFileName = (dir_ / "missing.log").string();
  EXPECT_FALSE(Call("getLog", json::object(), kPermAdmin).error.empty());
}

TEST_F(AdminTest, HttpServer) {
  std::filesystem::create_directories(dir_ / "web" / "static");
  std::ofstream(dir_ / "web" / "index.html") << "<html>hi</html>";
  std::ofstream(dir_ / "web" / "static" / "app.js") << "var x = 1;";
  std::ofstream(dir_ / "secret.txt") << "no";
  merged_.WebRootPath = (dir_ / "web").string();
  ASSERT_TRUE(admin_->StartWebServer("127.0.0.1:0"));
  httplib::Client c("127.0.0.1", admin_->WebPort());
  auto post = [&](const std::string& body) { return c.Post("/rpc/admin", body, "application/json"); };

  auto r = post(R"({"method":"noSuch"})");
  ASSERT_TRUE(r);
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
  r = post(R"({"method":"setAdminHttpApi","params":{"disable":true}})");
  EXPECT_EQ(json::parse(r->body)["result"], "success");
  r = post(R"({"method":"getSeed"})");
  EXPECT_EQ(json::parse(r->body)["error"], "Web API is disabled");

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

}  // namespace
}  // namespace karvel::admin

namespace karvel::admin {
namespace {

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
