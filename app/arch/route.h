#pragma once
// Adding and removing the routes that send chosen destinations into the TUN device.
#include <string>
#include <vector>

#include "app/arch/exec.h"

namespace karvel::arch {

struct CommandLine {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

// The commands AddRouteCmd tries, in order, for a block in its text form ("10.1.0.0/16").
std::vector<CommandLine> AddRouteCommands(const std::string& block, const std::string& gateway,
                                          const std::string& device);
// The commands DeleteRouteCmd tries, in order.
std::vector<CommandLine> DeleteRouteCommands(const std::string& block, const std::string& gateway,
                                             const std::string& device);

// Tries each command of AddRouteCommands until one succeeds; gives the output and error of the
// last one run.
CommandResult AddRouteCmd(const std::string& block, const std::string& gateway,
                          const std::string& device);
// The same with DeleteRouteCommands.
CommandResult DeleteRouteCmd(const std::string& block, const std::string& gateway,
                             const std::string& device);

}  // namespace karvel::arch
