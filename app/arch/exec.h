#pragma once
// Running an external program directly (no shell) with its standard output and standard error
// collected separately.
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace karvel::arch {

struct CommandResult {
  std::string output;          // everything written to standard output
  std::optional<Error> error;  // empty on exit status 0
};

// Runs program (looked up through PATH) with args as its separate words and waits for it. A
// failure status gives util::NewExitError with the standard-error text (see util::ParseExecError);
// a program that cannot be started gives the reason.
CommandResult RunCommand(const std::string& program, const std::vector<std::string>& args);

}  // namespace karvel::arch
