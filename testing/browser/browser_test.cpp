// The HTTP administration server as a browser sees it: a page from the web root calls the API
// (same origin), while a page from another origin can neither read what the API answers nor
// make a request take effect.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include <httplib.h>

#include "app/admin/admin.h"
#include "base/runtime.h"

extern char** environ;

namespace karvel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::optional<std::string> FindChromium() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (const char* name : {"chromium", "chromium-browser"}) {
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      fs::path p = fs::path(dirs.substr(start, end - start)) / name;
      if (!p.parent_path().empty() && ::access(p.c_str(), X_OK) == 0) return p.string();
      start = end + 1;
    }
  }
  return std::nullopt;
}

struct RunResult {
  std::string out;
  std::string problem;  // empty when the program ran and exited 0
};

// Runs argv[0] with argv (no shell), standard output collected, standard error to errPath;
// killed when it runs past limit.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& errPath, std::chrono::seconds limit) {
  RunResult res;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"", "pipe failed"};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return {"", std::string("spawn: ") + std::strerror(rc)};
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    ssize_t r = ::read(fds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    res.out.append(buf, static_cast<size_t>(r));
  }
  ::close(fds[0]);
  // The browser's own helper processes share its process group only when asked; kill it and
  // wait for it either way.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) res.problem = "timed out";
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) res.problem = "exit status " + std::to_string(status);
  return res;
}

// The text of <pre id="result"> in a dumped page.
std::string ResultOf(const std::string& dom) {
  std::smatch m;
  static const std::regex re("<pre id=\"result\">([^<]*)</pre>");
  if (!std::regex_search(dom, m, re)) return "<no result element>";
  return m[1].str();
}

// The page calls the API with a JSON body and writes what it could read of the answer.
std::string Page(const std::string& url, const std::string& method) {
  return R"(<!doctype html><html><body><pre id="result">pending</pre><script>
fetch(")" + url + R"(", {method: "POST", headers: {"Content-Type": "application/json"},
                      body: JSON.stringify({method: ")" + method + R"("})})
  .then(r => r.json())
  .then(j => { document.getElementById("result").textContent = "ANSWER " + JSON.stringify(j); })
  .catch(e => { document.getElementById("result").textContent = "UNREADABLE " + e.name; });
</script></body></html>
)";
}

// The page posts a request as a simple (text) request, which a browser sends without asking the
// server first; it can never read the answer, but the request must not take effect either.
std::string BlindPage(const std::string& url, const std::string& request) {
  return R"(<!doctype html><html><body><pre id="result">pending</pre><script>
fetch(")" + url + R"(", {method: "POST", mode: "no-cors", body: ')" + request + R"('})
  .then(r => { document.getElementById("result").textContent = "SENT " + r.type; })
  .catch(e => { document.getElementById("result").textContent = "NOT SENT " + e.name; });
</script></body></html>
)";
}

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = FindChromium();
    if (!c) GTEST_SKIP() << "no chromium on PATH (scripts/setup.d/browser.sh installs it)";
    chromium_ = *c;
    dir_ = fs::path(::testing::TempDir()) / ("karvel-browser-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "web");
    auto f = config::LoadOrNewConfig((dir_ / "config.json").string());
    ASSERT_TRUE(f) << f.error().Message();
    file_ = std::make_shared<config::Config>(std::move(*f));
    merged_.Seed = std::string(64, 'f');
    merged_.WebRootPath = (dir_ / "web").string();
    admin_ = std::make_unique<admin::Admin>(rt_.GetExecutor(), file_, &merged_, nullptr, "v-browser", &tokens_);
  }
  void TearDown() override {
    if (admin_) admin_->StopWebServer();
    other_.stop();
    if (otherThread_.joinable()) otherThread_.join();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Loads url in a fresh headless browser and gives the page's result text.
  std::string Visit(const std::string& url, const std::string& name, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {chromium_,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + (dir_ / ("profile-" + name)).string(),
                                     "--virtual-time-budget=15000",
                                     "--dump-dom"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    if (::geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
    std::string errPath = (dir_ / ("chromium-" + name + ".log")).string();
    auto r = RunProgram(argv, errPath, 90s);
    std::string result = ResultOf(r.out);
    if (!r.problem.empty() || result == "<no result element>") {
      std::ifstream err(errPath);
      std::string log((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
      ADD_FAILURE() << "chromium " << r.problem << "\nstdout:\n" << r.out << "\nstderr (tail):\n"
                    << (log.size() > 3000 ? log.substr(log.size() - 3000) : log);
    }
    return result;
  }

  Runtime rt_{2};
  std::string chromium_;
  fs::path dir_;
  std::shared_ptr<config::Config> file_;
  config::Config merged_;
  admin::TokenStore tokens_{std::chrono::seconds(600), std::chrono::seconds(300)};
  std::unique_ptr<admin::Admin> admin_;
  httplib::Server other_;
  std::thread otherThread_;
};

TEST_F(BrowserTest, SameOriginPageReadsTheApiAndOtherOriginsCannot) {
  std::ofstream(dir_ / "web" / "index.html") << Page("/rpc/admin", "getSeed");
  ASSERT_TRUE(admin_->StartWebServer("127.0.0.1:0"));
  const std::string adminOrigin = "http://127.0.0.1:" + std::to_string(admin_->WebPort());

  // Another origin: the same host on another port, serving pages that call the API.
  const std::string foreign = Page(adminOrigin + "/rpc/admin", "getSeed");
  const std::string blind =
      BlindPage(adminOrigin + "/rpc/admin", R"({"method":"setAdminHttpApi","params":{"disable":true}})");
  other_.Get("/", [foreign](const httplib::Request&, httplib::Response& res) { res.set_content(foreign, "text/html"); });
  other_.Get("/blind", [blind](const httplib::Request&, httplib::Response& res) { res.set_content(blind, "text/html"); });
  int otherPort = other_.bind_to_any_port("127.0.0.1");
  ASSERT_GT(otherPort, 0);
  otherThread_ = std::thread([this] { other_.listen_after_bind(); });

  EXPECT_EQ(Visit(adminOrigin + "/", "same"), "ANSWER {\"result\":\"" + std::string(64, 'f') + "\"}");
  std::string cross = Visit("http://127.0.0.1:" + std::to_string(otherPort) + "/", "cross");
  EXPECT_EQ(cross, "UNREADABLE TypeError");
  EXPECT_EQ(cross.find(std::string(64, 'f')), std::string::npos);

  // The browser does send a simple request across origins; the server refuses it unread.
  EXPECT_EQ(Visit("http://127.0.0.1:" + std::to_string(otherPort) + "/blind", "blind"), "SENT opaque");
  EXPECT_FALSE(merged_.DisableAdminHTTPAPI);
  EXPECT_FALSE(file_->DisableAdminHTTPAPI);
  // A name of someone else's that resolves to this machine (DNS rebinding) makes the page
  // same-origin with the API in the browser's eyes; the name it sends in Host gives it away.
  std::string rebound = Visit("http://rebind.example:" + std::to_string(admin_->WebPort()) + "/", "rebind",
                              {"--host-resolver-rules=MAP rebind.example 127.0.0.1"});
  EXPECT_EQ(rebound, "ANSWER {\"error\":\"host not allowed\"}");
  EXPECT_EQ(rebound.find(std::string(64, 'f')), std::string::npos);
  // Clients that are not browsers send no origin and are served as before.
  httplib::Client c("127.0.0.1", admin_->WebPort());
  auto r = c.Post("/rpc/admin", R"({"method":"getInfo"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("v-browser"), std::string::npos) << r->body;
  r = c.Post("/rpc/admin", httplib::Headers{{"Origin", "http://127.0.0.1:" + std::to_string(otherPort)}},
             R"({"method":"getInfo"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body.find("v-browser"), std::string::npos) << r->body;
}

}  // namespace
}  // namespace karvel::testing
