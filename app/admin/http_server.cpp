/*
 * Serves HTTP connections under fixed limits and supplies the request checks on Host, content type
 * and file path. The library's accept loop queues each connection on Pool, whose worker runs
 * process_and_close_socket; when no worker is free, the same call runs on the accept thread and
 * sends a 503 instead. A worker wraps the socket in a DeadlineStream and serves keep-alive
 * requests one after another, restarting the stream's deadline for each. HostAllowed,
 * IsJSONContentType and InsideRoot keep no state and can be called from several workers at once.
 */
#include "app/admin/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace karvel::admin {
namespace {

using Clock = std::chrono::steady_clock;

// Set while the accept thread hands a connection over only to have it refused.
thread_local bool tRefuse = false;

// Waits up to d for the socket to become readable (or writable); false on time-out or error.
bool WaitFor(socket_t sock, short events, std::chrono::milliseconds d) {
  pollfd p{sock, events, 0};
  auto until = Clock::now() + d;
  for (;;) {
    // Recomputed on each pass, so a signal that interrupts poll can't stretch the total wait
    // beyond d.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left < 0) left = 0;
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// Leaves ip and port untouched if the lookup fails; for a family other than IPv4 or IPv6, ip
// becomes empty and port keeps its value.
void AddressOf(bool peer, socket_t sock, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return;
  std::array<char, INET6_ADDRSTRLEN> buf{};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf.data(), buf.size());
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf.data(), buf.size());
    port = ntohs(a->sin6_port);
  }
  ip = buf.data();
}

// A socket stream whose reads end at the request's deadline as well as at the per-read limit.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(socket_t sock, const WebLimits& limits) : sock_(sock), limits_(limits) {}

  void StartRequest() { deadline_ = Clock::now() + limits_.requestTimeout; }
  Clock::time_point Deadline() const { return deadline_; }
  // Unread bytes lie in [off_, len_). One recv may pull in the start of the next pipelined
  // request, so they must survive from one request to the next.
  bool Buffered() const { return off_ < len_; }

  bool is_readable() const override {
    if (Buffered()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    // Durations are cut to whole milliseconds, so less than 1 ms left already counts as expired.
    if (left.count() <= 0) return false;
    return WaitFor(sock_, POLLIN, std::min(left, limits_.ioTimeout));
  }
  bool is_writable() const override { return WaitFor(sock_, POLLOUT, limits_.ioTimeout); }

  // Refills the buffer only once it is empty, so small reads don't each cost a system call. May
  // return fewer bytes than asked for; 0 means the peer closed, -1 a time-out or an error.
  ssize_t read(char* ptr, size_t size) override {
    if (!Buffered()) {
      if (!is_readable()) return -1;
      ssize_t n;
      do {
        n = ::recv(sock_, buf_.data(), buf_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t take = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_.data() + off_, take);
    off_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
      // which ends the process by default. The count returned may be less than size.
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { AddressOf(true, sock_, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { AddressOf(false, sock_, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  socket_t sock_;
  // A reference, so the limits must outlive the stream; the server's own member does.
  const WebLimits& limits_;
  Clock::time_point deadline_ = Clock::now();
  std::array<char, 4096> buf_{};
  size_t off_ = 0, len_ = 0;
};

std::string Lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char above 127 could give.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The host part of a Host header: "name:port", "[v6]:port", "name" or "[v6]".
std::string HostPart(const std::string& h) {
  if (!h.empty() && h[0] == '[') {
    auto close = h.find(']');
    // For "[::1]:8080" close is 4, so three characters from index 1 give "::1". A missing bracket
    // gives an empty host, which HostAllowed refuses.
    return close == std::string::npos ? std::string() : h.substr(1, close - 1);
  }
  auto colon = h.find(':');
  return colon == std::string::npos ? h : h.substr(0, colon);
}

// Fills either v4 or v6, and isV4 tells which; neither holds an address when the result is false.
bool ParseIP(const std::string& host, in6_addr& v6, in_addr& v4, bool& isV4) {
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    isV4 = true;
    return true;
  }
  isV4 = false;
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return {};
  return buf;
}

}  // namespace

bool HostAllowed(const std::string& hostHeader, const std::string& listenHost) {
  std::string host = Lower(HostPart(hostHeader));
  if (host.empty()) return false;
  if (host == "localhost") return true;
  in6_addr v6{};
  in_addr v4{};
  bool isV4 = false;
  bool isIP = ParseIP(host, v6, v4, isV4);
  if (isIP) {
    if (isV4 && (ntohl(v4.s_addr) >> 24) == 127) return true;
    if (!isV4 && IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  }
  std::string listen = Lower(listenHost);
  if (!listen.empty() && listen.front() == '[' && listen.back() == ']') listen = listen.substr(1, listen.size() - 2);
  // A wildcard listener has no single address to compare with, so any literal IP passes, but a
  // name other than localhost doesn't. A foreign DNS name pointed at this server is therefore
  // turned away.
  if (listen.empty() || listen == "0.0.0.0" || listen == "::") return isIP;
  if (host == listen) return true;
  // The same address written another way ("::1" and "0:0::1").
  in6_addr lv6{};
  in_addr lv4{};
  bool lIsV4 = false;
  if (isIP && ParseIP(listen, lv6, lv4, lIsV4) && lIsV4 == isV4) {
    return isV4 ? lv4.s_addr == v4.s_addr : std::memcmp(&lv6, &v6, sizeof v6) == 0;
  }
  return false;
}

bool IsJSONContentType(const std::string& contentType) {
  // Parameters are dropped first: "Application/JSON; charset=utf-8" becomes "application/json".
  // Without a semicolon, find gives npos and the whole string is kept.
  std::string t = Lower(contentType.substr(0, contentType.find(';')));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(t.begin());
  return t == "application/json";
}

bool InsideRoot(const std::string& root, const std::string& path) {
  std::string real = RealPath(path);
  if (real.empty()) return true;
  std::string base = RealPath(root);
  if (base.empty()) return false;
  // The slash makes the prefix end at a directory boundary; otherwise root "/srv/web" would also
  // match "/srv/web2/x". The root directory itself doesn't count as inside.
  if (base.back() != '/') base += '/';
  return real.compare(0, base.size(), base) == 0;
}

// A fixed set of worker threads, one per allowed connection. A connection that finds every
// worker busy is refused at once.
class LimitedServer::Pool : public httplib::TaskQueue {
 public:
  explicit Pool(size_t n) : n_(n) {
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      // Counting queued jobs as well as running ones means a job is queued only if a worker is
      // there to take it. With n_ = 2, one running and one queued, 2 < 2 fails and the next
      // connection is refused.
      if (busy_ + jobs_.size() < n_) {
        jobs_.push_back(std::move(fn));
        cv_.notify_one();
        return;
      }
    }
    tRefuse = true;
    // Runs on the calling thread with mu_ released, so workers aren't held up;
    // process_and_close_socket sees tRefuse because it is on the same thread.
    fn();
    tRefuse = false;
  }
  void shutdown() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
        // Stopping alone doesn't end a worker: jobs already queued are run first, so their sockets
        // still get closed.
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
        ++busy_;
      }
      fn();
      std::lock_guard lk(mu_);
      --busy_;
    }
  }

  size_t n_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t busy_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

LimitedServer::LimitedServer(WebLimits limits) : limits_(limits) {
  // At least one worker, since a pool of size 0 would refuse every connection.
  size_t n = std::max<size_t>(limits_.maxConnections, 1);
  new_task_queue = [n] { return new Pool(n); };
  set_payload_max_length(limits_.maxBody);
}

// Runs on the accept thread, so the send must not block: a peer that doesn't read would otherwise
// hold up all new connections.
void LimitedServer::refuse(socket_t sock) {
  static const char kBusy[] =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 28\r\n"
      "Connection: close\r\n\r\n{\"error\":\"too many requests\"}";
  ::send(sock, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

bool LimitedServer::process_and_close_socket(socket_t sock) {
  if (tRefuse) {
    refuse(sock);
    return false;
  }
  DeadlineStream strm(sock, limits_);
  bool ret = false;
  size_t count = std::max<size_t>(keep_alive_max_count_, 1);
  bool first = true;
  while (svr_sock_ != INVALID_SOCKET && count > 0) {
    // Wait for the next request, a little at a time so a stopping server isn't held up. The
    // first request's time starts when the connection does.
    if (first) strm.StartRequest();
    auto until = first ? strm.Deadline() : Clock::now() + limits_.keepAliveTimeout;
    // Bytes already taken into the buffer are invisible to poll, so a pipelined request would wait
    // here for nothing without this check.
    bool ready = strm.Buffered();
    while (!ready && svr_sock_ != INVALID_SOCKET && Clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      ready = WaitFor(sock, POLLIN, std::min(left, std::chrono::milliseconds(100)));
    }
    if (!ready) break;
    // Later requests get their full time from when their first bytes are seen, so idle keep-alive
    // time isn't charged to them.
    if (!first) strm.StartRequest();
    bool closed = false;
    // On the last permitted request, count == 1 tells the library to close the connection after
    // the response.
    ret = process_request(strm, count == 1, closed, nullptr);
    if (!ret || closed) break;
    first = false;
    --count;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

}  // namespace karvel::admin
