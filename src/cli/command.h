// Commands of the tarvo-engine tool. Each command file registers itself:
//
//   static const tarvo::cli::Command solve("solve", "SolveInput -> SolveOutput", run_solve);
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvo::cli {

// Reads the command's standard input, returns what goes to standard output.
// An error is printed on standard error and the tool exits with status 2.
using Handler = std::function<Result<std::string>(std::string_view input)>;

class Command {
 public:
  Command(std::string name, std::string help, Handler run);
};

}  // namespace tarvo::cli
