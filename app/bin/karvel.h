#pragma once
// The application object and the program's entry. NewKarvel takes the parsed options through the
// configuration file, the log file and the identity to the print-and-exit switches, then builds
// the settings records that client and server mode use.
#include <memory>
#include <string>
#include <string_view>

#include "app/config/config.h"
#include "base/error.h"
#include "chain/vault/account.h"

namespace karvel::bin {

// The version text fixed when the program was built: release tag, later commits, short hash.
std::string_view Version();

class Karvel {
 public:
  // The merged copy: command line, option defaults, then the file for what was still empty.
  config::Opts opts;
  chain::vault::Account account;
  // The file copy: what the file holds plus generated identity values and administration changes.
  std::shared_ptr<config::Config> persistConf;

  // Run client or server mode until a termination signal; an error means start-up failed.
  Status StartClient();
  Status StartServer();

 private:
  friend Result<std::unique_ptr<Karvel>> NewKarvel(config::Opts opts);
  // The settings records of the overlay client, wallet, tunnel and proxy core, from the merged copy.
  Status buildSettings();
};

// Steps after parsing: platform defaults, mode check, file load and merge, log file, identity,
// print-and-exit switches, settings records. The mode check and the switches end the process.
Result<std::unique_ptr<Karvel>> NewKarvel(config::Opts opts);

// The whole program: parse, version, NewKarvel, then the chosen mode. Returns the exit status.
int Main(int argc, char** argv);

}  // namespace karvel::bin
