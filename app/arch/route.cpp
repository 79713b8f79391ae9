/*
 * Builds "ip" and "route" command lines as argument vectors and runs them in turn until one works.
 * The builders only make lists, so their content can be checked without running anything.
 * AddRouteCmd and DeleteRouteCmd pass those lists to one shared loop.
 */
#include "app/arch/route.h"

namespace karvel::arch {
namespace {

// Each run overwrites res, so after total failure only the last command's error is left.
CommandResult RunFirstSuccess(const std::vector<CommandLine>& cmds) {
  CommandResult res;
  for (const auto& c : cmds) {
    res = RunCommand(c.program, c.args);
    if (!res.error) break;
  }
  return res;
}

}  // namespace

std::vector<CommandLine> AddRouteCommands(const std::string& block, const std::string& gateway,
                                          const std::string& device) {
  // "change" comes after "add" of the same tool, so a route that already exists is updated instead
  // of failing.
  return {
      {"ip", {"route", "add", block, "via", gateway, "dev", device}},
      {"ip", {"route", "change", block, "via", gateway, "dev", device}},
      {"route", {"-n", "add", block, "gw", gateway}},
      {"route", {"-n", "change", block, "gw", gateway}},
  };
}

std::vector<CommandLine> DeleteRouteCommands(const std::string& block, const std::string& gateway,
                                             const std::string& device) {
  return {
      {"ip", {"route", "del", block, "via", gateway, "dev", device}},
      {"route", {"-n", "del", block, "gw", gateway}},
  };
}

CommandResult AddRouteCmd(const std::string& block, const std::string& gateway,
                          const std::string& device) {
  return RunFirstSuccess(AddRouteCommands(block, gateway, device));
}

CommandResult DeleteRouteCmd(const std::string& block, const std::string& gateway,
                             const std::string& device) {
  return RunFirstSuccess(DeleteRouteCommands(block, gateway, device));
}

}  // namespace karvel::arch
