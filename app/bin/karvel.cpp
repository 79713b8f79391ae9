/*
 * Turns parsed options into a ready application object. NewKarvel works on two copies of the
 * configuration: opts, the merged one the program runs on, and persistConf, the one written back
 * to the file. Its steps depend on their order: the merge supplies the log file name and seed, the
 * identity supplies the addresses that the print switches show, and the settings records are built
 * last from the final values. Failures come back as errors, except a wrong choice of mode, which
 * is reported through log::Fatal.
 */
#include "app/bin/karvel.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "app/util/remote_price.h"
#include "app/util/rotating_file.h"
#include "app/util/util.h"
#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "chain/common/bytes.h"
#include "chain/util/address/address.h"
#include "chain/vault/account.h"

namespace karvel::bin {
namespace {

// Prints one line to standard output and ends the process with status 0.
[[noreturn]] void PrintAndExit(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed here, before the exit; std::exit does not run the destructors of the callers' local
  // objects.
  std::fflush(stdout);
  std::exit(0);
}

// Sends the process log to a size-rotated file. A line the file cannot take goes to standard
// error instead, so it is not lost.
void UseLogFile(const config::Config& conf) {
  constexpr int64_t kMegabyte = 1048576;
  // Compares before multiplying, so a huge setting becomes the int64 maximum instead of
  // overflowing. A setting of 10 gives 10485760 bytes.
  int64_t max_bytes = conf.LogMaxSize > std::numeric_limits<int64_t>::max() / kMegabyte
                          ? std::numeric_limits<int64_t>::max()
                          : conf.LogMaxSize * kMegabyte;
  // Clamped before the narrowing cast: -1 becomes 0, and a value above the int range becomes the
  // int maximum.
  int backups = static_cast<int>(
      std::clamp<int64_t>(conf.LogMaxBackups, 0, std::numeric_limits<int>::max()));
  auto file = std::make_shared<util::RotatingFile>(conf.LogFileName, max_bytes, backups);
  // The sink captures the shared pointer, which keeps the file open as long as the sink is
  // installed.
  log::SetSink([file](std::string_view line) {
    if (!file->Write(line)) {
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  });
}

// Derives the account from the merged copy's seed, generating what is missing into both copies,
// and saves the file copy when anything was generated.
Status SetUpIdentity(Karvel& k) {
  auto seed = chain::common::HexDecode(k.opts.Seed);
  if (!seed) return Fail(seed.error());
  auto account =
      seed->empty() ? chain::vault::NewAccount() : chain::vault::NewAccountWithSeed(*seed);
  if (!account) return Fail(account.error());
  k.account = std::move(*account);

  bool generated = false;
  // A seed that came from the command line is not copied to persistConf, so a save caused by a
  // missing identifier does not write that seed to the file.
  if (k.opts.Seed.empty()) {
    std::string hex = chain::common::HexEncode(k.account.Seed());
    k.opts.Seed = hex;
    k.persistConf->Seed = hex;
    generated = true;
  }
  if (k.opts.Identifier.empty()) {
    std::string id = config::RandomIdentifier();
    k.opts.Identifier = id;
    k.persistConf->Identifier = id;
    generated = true;
  }
  if (generated) {
    if (auto st = k.persistConf->Save(); !st) return st;
  }
  return {};
}

// Held as a plain millisecond count so that it can be atomic; UseDynamicPrice reads it at each
// fetch.
std::atomic<int64_t> remotePriceTimeoutMs{util::kRemotePriceTimeout.count()};

// The maximum relay price when it is given as a URL: the answer, or "0.01" when there is none.
void UseDynamicPrice(config::Opts& opts) {
  if (!util::IsValidUrl(opts.VeskMaxPrice)) return;
  std::string price;
  {
    // No mode is running yet, so the fetch gets a one-thread runtime of its own, which is
    // destroyed at the end of this block.
    Runtime rt(1);
    auto got = rt.RunBlocking(util::GetRemotePrice(Context::Background(), opts.VeskMaxPrice,
                                                   std::chrono::milliseconds(remotePriceTimeoutMs.load())));
    if (got) {
      price = std::move(*got);
    } else {
      log::Printf("Get remote price error: {}", EscapeForLog(got.error().Message()));
      price = "0.01";
    }
  }
  log::Printf("Set dynamic price to {}", EscapeForLog(price));
  // Only the merged copy changes; persistConf is left alone here, so the fetched price does not
  // replace a URL held there.
  opts.VeskMaxPrice = price;
}

}  // namespace

void SetRemotePriceTimeoutForTest(std::chrono::milliseconds timeout) { remotePriceTimeoutMs = timeout.count(); }

Result<std::unique_ptr<Karvel>> NewKarvel(config::Opts opts) {
  auto k = std::make_unique<Karvel>();
  k->opts = std::move(opts);
  k->opts.SetPlatformSpecificDefaultValues();

  // Equality catches both mistakes at once: neither mode chosen, or both.
  if (k->opts.Client == k->opts.Server) {
    log::Fatal("Exactly one mode (client or server) should be selected.");
  }

  auto file = config::LoadOrNewConfig(k->opts.ConfigFile);
  if (!file) return Fail(file.error());
  k->persistConf = std::make_shared<config::Config>(std::move(*file));

  config::MergeConfig(k->opts, *k->persistConf);

  // Placed after the merge because the name may come from the configuration file, and before the
  // identity step so that later log lines reach the file.
  if (!k->opts.LogFileName.empty()) UseLogFile(k->opts);

  if (auto st = SetUpIdentity(*k); !st) return Fail(st.error());

  // A newly generated identity has already been saved by now, so the printed address still holds
  // on the next run. This switch comes first: with both given, only this address is printed.
  if (k->opts.Address) {
    std::string addr = chain::address::MakeAddressString(k->account.PublicKey, k->opts.Identifier);
    // In server mode an admin identifier "adm" turns address X into "adm.X"; client mode ignores
    // it.
    if (k->opts.Server && !k->opts.AdminIdentifier.empty()) {
      addr = k->opts.AdminIdentifier + "." + addr;
    }
    PrintAndExit(addr);
  }

  if (k->opts.WalletAddress) {
    if (k->opts.Server) {
      PrintAndExit(k->account.ProgramHash.ToAddress());
    }
    PrintAndExit("Wallet address will not be shown in client mode");
  }

  // Left until after the print switches, so that they do not wait for the network.
  if (k->opts.Vesk) UseDynamicPrice(k->opts);

  if (auto st = k->buildSettings(); !st) return Fail(st.error());
  return k;
}

}  // namespace karvel::bin
