// tarvo-engine: the scheduling engine for scripts and benchmarks. JSON on
// standard input, JSON on standard output; exit 2 on bad input.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>

#include "cli/command.h"

namespace tarvo::cli {
namespace {

struct Entry {
  std::string help;
  Handler run;
};

std::map<std::string, Entry>& registry() {
  static std::map<std::string, Entry> commands;
  return commands;
}

int usage() {
  std::fputs("usage: tarvo-engine COMMAND < input.json\n\ncommands:\n", stderr);
  for (const auto& [name, e] : registry()) std::fprintf(stderr, "  %-16s %s\n", name.c_str(), e.help.c_str());
  return 2;
}

}  // namespace

Command::Command(std::string name, std::string help, Handler run) {
  registry().insert_or_assign(std::move(name), Entry{std::move(help), std::move(run)});
}

}  // namespace tarvo::cli

int main(int argc, char** argv) {
  using namespace tarvo::cli;
  if (argc != 2) return usage();
  auto it = registry().find(argv[1]);
  if (it == registry().end()) return usage();
  std::ios::sync_with_stdio(false);
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto out = it->second.run(input);
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().text().c_str());
    return 2;
  }
  std::fwrite(out->data(), 1, out->size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
