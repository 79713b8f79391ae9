// Runs one proxy half from flags, for end-to-end runs across real processes:
//   karvel_ss_proxy --socks 127.0.0.1:1080 --client 127.0.0.1:8388 --cipher aes-128-gcm --password x
//   karvel_ss_proxy --server 127.0.0.1:8388 --cipher aes-128-gcm --password x
// Further flags: --udp (both halves), --map host=entry (repeatable), --udp-timeout SECONDS, --verbose,
// --threads N (I/O threads of the modes, default 2; 0: one per core), --shared-io (connections on
// strands of those threads instead of one single-threaded context per core, as the program runs them).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/ss/ss.h"
#include "base/context.h"
#include "base/runtime.h"

int main(int argc, char** argv) {
  karvel::ss::Config cfg;
  int threads = 2;
  bool shared_io = false;
  cfg.TCP = true;
  cfg.UDPTimeout = std::chrono::hours(720);
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--socks") cfg.Socks = value();
    else if (a == "--client") cfg.Client = value();
    else if (a == "--server") cfg.Server = value();
    else if (a == "--cipher") cfg.Cipher = value();
    else if (a == "--password") cfg.Password = value();
    else if (a == "--udp") cfg.UDP = true;
    else if (a == "--verbose") cfg.Verbose = true;
    else if (a == "--threads") threads = std::stoi(value());
    else if (a == "--shared-io") shared_io = true;
    else if (a == "--udp-timeout") cfg.UDPTimeout = std::chrono::seconds(std::stoll(value()));
    else if (a == "--map") {
      std::string m = value();
      auto eq = m.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "--map wants host=entry\n");
        return 2;
      }
      cfg.TargetToClient[m.substr(0, eq)] = m.substr(eq + 1);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (!cfg.Client.empty()) {
    cfg.DefaultClient = cfg.Client;
    cfg.UDPSocks = cfg.UDP;
  }
  karvel::Runtime rt(threads);
  auto* pool = shared_io ? nullptr : &rt.Connections();
  auto st = rt.RunBlocking(karvel::ss::Start(cfg, karvel::Context::Background(), pool));
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
