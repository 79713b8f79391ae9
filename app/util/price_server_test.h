#pragma once
// A stand-in for the web server a relay price URL points at, on loopback: a few fixed answers, and
// a port that takes connections but never answers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <httplib.h>

namespace karvel::testing {

class PriceServer {
 public:
  PriceServer() {
    server_.Get("/price", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("0.02", "text/plain");
    });
    server_.Get("/notfound", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("  0.03 \r\n", "text/plain");
    });
    server_.Get("/html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body>0.05</body></html>\n", "text/html");
    });
    server_.Get("/two", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("0.01,0.02\n", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The framework's stop does nothing before its accept loop runs: a test that never asks the
    // server anything would otherwise hang in the destructor's join. (A failed bind ends the
    // loop at once; the tests then fail on the port.)
    for (int i = 0; port_ > 0 && !server_.is_running() && i < 10000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Listening is enough for the connection to be made; nobody ever accepts or answers.
    hang_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(hang_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(hang_, 16);
    socklen_t len = sizeof a;
    ::getsockname(hang_, reinterpret_cast<sockaddr*>(&a), &len);
    hangPort_ = ntohs(a.sin_port);
  }
  ~PriceServer() {
    server_.stop();
    thread_.join();
    ::close(hang_);
  }

  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string HangingURL() const { return "http://127.0.0.1:" + std::to_string(hangPort_) + "/price"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  int hang_ = -1;
  int hangPort_ = 0;
};

}  // namespace karvel::testing
