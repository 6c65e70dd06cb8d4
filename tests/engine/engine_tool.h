// Runs the tarvo-engine tool as a process: one command, JSON on its standard
// input, both outputs and the exit status back.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/temp_dir.h"

namespace tarvo::engine::testing {

struct ToolExit {
  int status;  // the exit status, -1 when the tool did not exit
  std::string out, err;
};

inline ToolExit Tool(const std::string& command, const std::string& input) {
  const tarvo::testing::TempDir tmp;
  const std::filesystem::path& dir = tmp.path();
  std::ofstream(dir / "in") << input;
  const std::string cmd = std::string(TARVO_BINARY_DIR) + "/tarvo-engine " + command + " < " + (dir / "in").string() +
                          " > " + (dir / "out").string() + " 2> " + (dir / "err").string();
  const int rc = std::system(cmd.c_str());
  auto slurp = [&](const char* name) {
    std::stringstream s;
    s << std::ifstream(dir / name).rdbuf();
    return s.str();
  };
  return ToolExit{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp("out"), slurp("err")};
}

}  // namespace tarvo::engine::testing
