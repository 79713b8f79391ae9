// Bulk throughput through both proxy halves on loopback, as real processes, beside a direct
// connection to the same source in the same run:
//
//   bench program --SOCKS5 CONNECT--> karvel_ss_proxy --socks (local half)
//                 --AEAD stream-----> karvel_ss_proxy --server (remote half) --> source
//
// The source is a small blocking server in this program: a connection sends an 8-byte big-endian
// count and gets that many bytes back as fast as the kernel takes them, then the end of stream.
// For each cipher it measures one connection and N parallel connections, and prints the ratios
// against the direct figures and, for the AEAD ciphers, against `openssl speed` for one core.
// Not a test: run by hand (see bench/README.md).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "ss-e2e bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int Listen(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind");
  if (listen(fd, 128) != 0) Die("listen");
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A port that was free a moment ago (the proxy halves bind it themselves).
uint16_t FreePort() {
  int fd = Listen(0);
  uint16_t p = LocalPort(fd);
  close(fd);
  return p;
}

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  auto a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const void* data, size_t n) {
  auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadFull(int fd, void* data, size_t n) {
  auto* p = static_cast<uint8_t*>(data);
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// ---- the source ----

constexpr size_t kSourceBlock = 256 * 1024;

void ServeOne(int fd) {
  uint8_t req[8];
  if (ReadFull(fd, req, sizeof req)) {
    uint64_t want = 0;
    for (uint8_t b : req) want = want << 8 | b;
    std::vector<uint8_t> block(kSourceBlock);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131 + 7);
    while (want > 0) {
      size_t n = std::min<uint64_t>(want, block.size());
      if (!WriteAll(fd, block.data(), n)) break;
      want -= n;
    }
  }
  shutdown(fd, SHUT_WR);
  // Wait for the reader to close so the last bytes are not cut off by a reset.
  char sink[256];
  while (recv(fd, sink, sizeof sink, 0) > 0) {
  }
  close(fd);
}

void RunSource(int listen_fd) {
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::thread(ServeOne, fd).detach();
  }
}

// ---- the measuring side ----

// One download of `bytes` from the source, directly (socks_port 0) or through a SOCKS5 CONNECT.
// Returns false when fewer bytes than asked for came back.
bool Download(uint16_t socks_port, uint16_t source_port, uint64_t bytes) {
  int fd = Connect(socks_port != 0 ? socks_port : source_port);
  if (fd < 0) return false;
  bool ok = true;
  if (socks_port != 0) {
    const uint8_t hello[] = {5, 1, 0};
    uint8_t ans[2];
    uint8_t req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(source_port >> 8),
                       static_cast<uint8_t>(source_port)};
    uint8_t rep[10];
    ok = WriteAll(fd, hello, sizeof hello) && ReadFull(fd, ans, sizeof ans) && ans[1] == 0 &&
         WriteAll(fd, req, sizeof req) && ReadFull(fd, rep, sizeof rep) && rep[1] == 0;
  }
  uint8_t count[8];
  for (int i = 0; i < 8; ++i) count[i] = static_cast<uint8_t>(bytes >> (56 - 8 * i));
  ok = ok && WriteAll(fd, count, sizeof count);
  uint64_t got = 0;
  std::vector<uint8_t> buf(256 * 1024);
  while (ok) {
    ssize_t r = recv(fd, buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<uint64_t>(r);
  }
  close(fd);
  return ok && got == bytes;
}

// Wall-clock throughput in MB/s (10^6 bytes) of `conns` parallel downloads of `bytes` each.
double Measure(uint16_t socks_port, uint16_t source_port, int conns, uint64_t bytes) {
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&] {
      if (!Download(socks_port, source_port, bytes)) failed++;
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0) {
    std::fprintf(stderr, "ss-e2e bench: %d of %d downloads came back short\n", failed.load(), conns);
    std::exit(1);
  }
  return static_cast<double>(bytes) * conns / secs / 1e6;
}

// ---- proxy processes ----

struct Proc {
  pid_t pid = -1;
};

// quiet: standard output and error go to /dev/null (shadowsocks-libev logs every connection).
Proc Spawn(const std::vector<std::string>& args, bool quiet = false) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Proc p;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  int rc = posix_spawn(&p.pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) Die("spawn " + args[0]);
  return p;
}

void Stop(Proc& p) {
  if (p.pid <= 0) return;
  kill(p.pid, SIGTERM);
  int status = 0;
  waitpid(p.pid, &status, 0);
  p.pid = -1;
}

void WaitPort(uint16_t port, Proc& p) {
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    int fd = Connect(port);
    if (fd >= 0) {
      close(fd);
      return;
    }
    int status = 0;
    if (waitpid(p.pid, &status, WNOHANG) == p.pid) {
      std::fprintf(stderr, "ss-e2e bench: proxy exited before listening on %u\n", port);
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "ss-e2e bench: nothing listens on %u after 15 s\n", port);
  std::exit(1);
}

// CPU seconds (user + system) a process has used so far.
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close_paren = s.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream in(s.substr(close_paren + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields after the name start at 3 (state); utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident set size of a process in KiB.
long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// ---- idle connections ----

// The idle target: each connection gets one byte answered with one byte, then is held open until
// the peer closes.
void ServeIdle(int listen_fd) {
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::thread([fd] {
      char b;
      if (ReadFull(fd, &b, 1)) WriteAll(fd, &b, 1);
      while (recv(fd, &b, 1, 0) > 0) {
      }
      close(fd);
    }).detach();
  }
}

// Opens n connections through the SOCKS5 port to the idle target, each with one byte each way,
// and leaves them open; returns their descriptors (fewer when one failed).
std::vector<int> OpenIdle(uint16_t socks_port, uint16_t target_port, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = Connect(socks_port);
    if (fd < 0) break;
    const uint8_t hello[] = {5, 1, 0};
    uint8_t ans[2], rep[10], one = 1;
    uint8_t req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(target_port >> 8),
                       static_cast<uint8_t>(target_port)};
    bool ok = WriteAll(fd, hello, sizeof hello) && ReadFull(fd, ans, sizeof ans) && WriteAll(fd, req, sizeof req) &&
              ReadFull(fd, rep, sizeof rep) && rep[1] == 0 && WriteAll(fd, &one, 1) && ReadFull(fd, &one, 1);
    if (!ok) {
      close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

// ---- openssl speed ----

// The 16 KiB figure of `openssl speed -evp <name> -bytes 16384`, in MB/s; 0 when not found.
double OpensslSpeed(const std::string& evp) {
  std::string cmd = "openssl speed -evp " + evp + " -bytes 16384 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return 0;
  char line[512];
  double kbps = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // The result line: the algorithm's name, then "<thousands of bytes per second>k".
    std::istringstream in(line);
    std::string name, value;
    if (!(in >> name >> value)) continue;
    std::string lname = name, levp = evp;
    std::transform(lname.begin(), lname.end(), lname.begin(), ::tolower);
    std::transform(levp.begin(), levp.end(), levp.begin(), ::tolower);
    if (lname != levp || value.empty() || value.back() != 'k') continue;
    kbps = std::strtod(value.c_str(), nullptr);
  }
  pclose(f);
  return kbps * 1000 / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Figures {
  std::string label;
  double one = 0, many = 0;              // MB/s, medians over the runs
  double idle_local = 0, idle_remote = 0;  // KiB of RSS per idle connection
  std::vector<double> one_runs, many_runs;
  double cpu_local_one = 0, cpu_remote_one = 0;    // CPU seconds per GB of payload
  double cpu_local_many = 0, cpu_remote_many = 0;
};

void Usage() {
  std::fprintf(stderr,
               "usage: karvel_bench_ss_e2e [--proxy PATH] [--one-mib N] [--each-mib N] [--conns N] [--runs N]\n"
               "                           [--cipher NAME]... [--no-openssl]\n"
               "                           [--proxy-threads N] [--before PATH] [--before-threads N]\n"
               "                           [--no-libev] [--idle N]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string proxy = KARVEL_SS_PROXY_PATH;
  uint64_t one_mib = 1024, each_mib = 256;
  int conns = 16, runs = 3;
  bool openssl = true;
  std::string threads;  // empty: the proxy's default
  std::string before;   // an earlier build of the proxy, measured alongside
  std::string before_threads = "0";  // as the program ran it: one io_context, a thread per core
  bool libev = access("/usr/bin/ss-server", X_OK) == 0 && access("/usr/bin/ss-local", X_OK) == 0;
  int idle = 1000;
  std::vector<std::string> ciphers;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--proxy") proxy = value();
    else if (a == "--one-mib") one_mib = std::stoull(value());
    else if (a == "--each-mib") each_mib = std::stoull(value());
    else if (a == "--conns") conns = std::stoi(value());
    else if (a == "--runs") runs = std::stoi(value());
    else if (a == "--cipher") ciphers.push_back(value());
    else if (a == "--no-openssl") openssl = false;
    else if (a == "--proxy-threads") threads = value();
    else if (a == "--before") before = value();
    else if (a == "--before-threads") before_threads = value();
    else if (a == "--no-libev") libev = false;
    else if (a == "--idle") idle = std::stoi(value());
    else Usage();
  }
  if (ciphers.empty()) ciphers = {"dummy", "chacha20-ietf-poly1305", "aes-128-gcm", "aes-256-gcm"};
  signal(SIGPIPE, SIG_IGN);

  int src_fd = Listen(0);
  uint16_t src_port = LocalPort(src_fd);
  std::thread(RunSource, src_fd).detach();
  int idle_fd = Listen(0);
  uint16_t idle_port = LocalPort(idle_fd);
  std::thread(ServeIdle, idle_fd).detach();

  const uint64_t one_bytes = one_mib << 20, each_bytes = each_mib << 20;
  std::printf("ss-e2e: download through both halves on loopback; 1 connection x %llu MiB, %d connections x %llu MiB; "
              "median of %d runs; %u CPUs online\n",
              static_cast<unsigned long long>(one_mib), conns, static_cast<unsigned long long>(each_mib), runs,
              std::thread::hardware_concurrency());
  std::fflush(stdout);

  // Direct, as the reference; one warm-up first.
  Measure(0, src_port, 1, 64 << 20);
  Figures direct;
  for (int r = 0; r < runs; ++r) {
    direct.one_runs.push_back(Measure(0, src_port, 1, one_bytes));
    direct.many_runs.push_back(Measure(0, src_port, conns, each_bytes));
  }
  direct.one = Median(direct.one_runs);
  direct.many = Median(direct.many_runs);

  // What is measured per cipher: this build, an earlier one (--before), shadowsocks-libev.
  struct Setup {
    std::string cipher, label;
    int kind;  // 0 this build, 1 --before, 2 shadowsocks-libev
  };
  std::vector<Setup> setups;
  for (const auto& c : ciphers) {
    setups.push_back({c, c, 0});
    if (!before.empty()) setups.push_back({c, c + " (before)", 1});
    if (libev && c != "dummy") setups.push_back({c, c + " (ss-libev)", 2});
  }
  std::vector<Figures> results;
  for (const auto& su : setups) {
    const std::string& c = su.cipher;
    uint16_t server_port = FreePort();
    uint16_t socks_port = FreePort();
    std::string server_addr = "127.0.0.1:" + std::to_string(server_port);
    std::vector<std::string> remote_args, local_args;
    if (su.kind == 2) {
      std::vector<std::string> common = {"-k", "bench", "-m", c};
      remote_args = {"/usr/bin/ss-server", "-s", "127.0.0.1", "-p", std::to_string(server_port)};
      local_args = {"/usr/bin/ss-local", "-s", "127.0.0.1", "-p", std::to_string(server_port), "-b", "127.0.0.1",
                    "-l", std::to_string(socks_port)};
      remote_args.insert(remote_args.end(), common.begin(), common.end());
      local_args.insert(local_args.end(), common.begin(), common.end());
    } else {
      const std::string& bin = su.kind == 1 ? before : proxy;
      std::vector<std::string> common = {"--cipher", c, "--password", "bench"};
      if (su.kind == 1) common.insert(common.end(), {"--threads", before_threads});
      else if (!threads.empty()) common.insert(common.end(), {"--threads", threads});
      remote_args = {bin, "--server", server_addr};
      remote_args.insert(remote_args.end(), common.begin(), common.end());
      local_args = {bin, "--socks", "127.0.0.1:" + std::to_string(socks_port), "--client", server_addr};
      local_args.insert(local_args.end(), common.begin(), common.end());
    }
    Proc remote = Spawn(remote_args, su.kind == 2);
    WaitPort(server_port, remote);
    Proc local = Spawn(local_args, su.kind == 2);
    WaitPort(socks_port, local);
    Measure(socks_port, src_port, 1, 64 << 20);  // warm-up
    Figures f;
    f.label = su.label;
    double cl1 = 0, cr1 = 0, clm = 0, crm = 0;
    for (int r = 0; r < runs; ++r) {
      double l0 = CpuSeconds(local.pid), r0 = CpuSeconds(remote.pid);
      f.one_runs.push_back(Measure(socks_port, src_port, 1, one_bytes));
      double l1 = CpuSeconds(local.pid), r1 = CpuSeconds(remote.pid);
      f.many_runs.push_back(Measure(socks_port, src_port, conns, each_bytes));
      double l2 = CpuSeconds(local.pid), r2 = CpuSeconds(remote.pid);
      cl1 += l1 - l0;
      cr1 += r1 - r0;
      clm += l2 - l1;
      crm += r2 - r1;
    }
    if (idle > 0) {
      // After the transfers, so what they left in the allocator is in the baseline.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      long l0 = RssKiB(local.pid), r0 = RssKiB(remote.pid);
      auto fds = OpenIdle(socks_port, idle_port, idle);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      long l1 = RssKiB(local.pid), r1 = RssKiB(remote.pid);
      if (!fds.empty()) {
        f.idle_local = static_cast<double>(l1 - l0) / static_cast<double>(fds.size());
        f.idle_remote = static_cast<double>(r1 - r0) / static_cast<double>(fds.size());
      }
      if (static_cast<int>(fds.size()) < idle) {
        std::fprintf(stderr, "ss-e2e bench: %s: only %zu of %d idle connections opened\n", su.label.c_str(),
                     fds.size(), idle);
      }
      for (int fd : fds) close(fd);
    }
    Stop(local);
    Stop(remote);
    f.one = Median(f.one_runs);
    f.many = Median(f.many_runs);
    double gb_one = static_cast<double>(one_bytes) * runs / 1e9;
    double gb_many = static_cast<double>(each_bytes) * conns * runs / 1e9;
    f.cpu_local_one = cl1 / gb_one;
    f.cpu_remote_one = cr1 / gb_one;
    f.cpu_local_many = clm / gb_many;
    f.cpu_remote_many = crm / gb_many;
    results.push_back(f);
  }

  double chacha = 0, aes128 = 0, aes256 = 0;
  if (openssl) {
    chacha = OpensslSpeed("chacha20-poly1305");
    aes128 = OpensslSpeed("aes-128-gcm");
    aes256 = OpensslSpeed("aes-256-gcm");
  }
  auto core_speed = [&](const std::string& c) {
    if (c == "chacha20-ietf-poly1305") return chacha;
    if (c == "aes-128-gcm") return aes128;
    if (c == "aes-256-gcm") return aes256;
    return 0.0;
  };

  auto runs_text = [](const std::vector<double>& v) {
    std::string s;
    for (double x : v) s += (s.empty() ? "" : "/") + std::to_string(static_cast<long>(x + 0.5));
    return s;
  };
  if (openssl) {
    std::printf("openssl speed, one core, 16 KiB blocks: chacha20-poly1305 %.0f MB/s, aes-128-gcm %.0f MB/s, "
                "aes-256-gcm %.0f MB/s\n",
                chacha, aes128, aes256);
  }
  std::printf("\n%-36s %10s %8s %8s %10s %8s %8s  %-25s %-13s %s\n", "path", "1 conn", "/direct", "/cipher",
              (std::to_string(conns) + " conns").c_str(), "/direct", "x 1conn", "CPU s/GB local+remote",
              "idle KiB l+r", "runs (MB/s)");
  std::printf("%-36s %10.0f %8s %8s %10.0f %8s %8.2f  %-25s %-13s %s | %s\n", "direct", direct.one, "1.00", "-",
              direct.many, "1.00", direct.many / direct.one, "-", "-", runs_text(direct.one_runs).c_str(),
              runs_text(direct.many_runs).c_str());
  for (size_t i = 0; i < setups.size(); ++i) {
    const auto& f = results[i];
    double cs = core_speed(setups[i].cipher);
    char vs_cipher[16] = "-";
    if (cs > 0) std::snprintf(vs_cipher, sizeof vs_cipher, "%.2f", f.one / cs);
    char cpu[64];
    std::snprintf(cpu, sizeof cpu, "%.2f+%.2f | %.2f+%.2f", f.cpu_local_one, f.cpu_remote_one, f.cpu_local_many,
                  f.cpu_remote_many);
    char idle_text[32];
    std::snprintf(idle_text, sizeof idle_text, "%.1f+%.1f", f.idle_local, f.idle_remote);
    std::printf("%-36s %10.0f %8.2f %8s %10.0f %8.2f %8.2f  %-25s %-13s %s | %s\n", f.label.c_str(), f.one,
                f.one / direct.one, vs_cipher, f.many, f.many / direct.many, f.many / f.one, cpu, idle_text,
                runs_text(f.one_runs).c_str(), runs_text(f.many_runs).c_str());
  }
  // This build against the others of the same cipher, one connection | N connections.
  std::printf("\n");
  for (size_t i = 0; i < setups.size(); ++i) {
    if (setups[i].kind == 0) continue;
    for (size_t j = 0; j < setups.size(); ++j) {
      if (setups[j].kind != 0 || setups[j].cipher != setups[i].cipher) continue;
      std::printf("%-24s this build / %-22s 1 conn %.2fx, %d conns %.2fx\n", setups[i].cipher.c_str(),
                  setups[i].kind == 1 ? "before" : "ss-libev", results[j].one / results[i].one, conns,
                  results[j].many / results[i].many);
    }
  }
  std::printf("\nMB/s = 10^6 payload bytes per second of wall time (for N connections: all bytes over the time "
              "until the last one ends).\n"
              "/cipher = one connection against openssl's single-core speed of the same AEAD.\n"
              "CPU s/GB = CPU seconds (user+system) of the local and remote proxy process per GB of payload, "
              "1 connection | %d connections.\n"
              "idle KiB = RSS growth of the local and remote process per idle proxied connection (%d opened, one byte "
              "each way, then held).\n",
              conns, idle);
  return 0;
}
