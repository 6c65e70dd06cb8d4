// tarvo-engine: the scheduling engine for scripts and benchmarks. JSON on
// standard input, JSON on standard output; exit 2 on bad input.
#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "engine/rules.h"
#include "jsjson/codec.h"

namespace {

struct Command {
  std::string help;
  // The command's standard input in, what goes to standard output out.
  std::function<tarvo::Result<std::string>(std::string_view input)> run;
};

// Every engine rule that the tool offers, by command name.
std::map<std::string, Command> Commands() {
  using namespace tarvo;
  std::map<std::string, Command> commands;
  engine::ForEachRule([&]<class In, class Out>(const engine::Rule<In, Out>& rule) {
    if (rule.command.empty()) return;
    commands.insert_or_assign(
        std::string(rule.command),
        Command{std::string(rule.help), [rule](std::string_view input) -> Result<std::string> {
                  auto in = jsjson::Decode<In>(input);
                  if (!in) return Fail(Wrap(in.error(), "reading " + std::string(rule.request)));
                  Out out = TARVO_TRY(rule.run(*in));
                  return jsjson::Marshal(out);
                }});
  });
  return commands;
}

int Usage(const std::map<std::string, Command>& commands) {
  std::fputs("usage: tarvo-engine COMMAND < input.json\n\ncommands:\n", stderr);
  for (const auto& [name, c] : commands) std::fprintf(stderr, "  %-16s %s\n", name.c_str(), c.help.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, Command> commands = Commands();
  if (argc != 2) return Usage(commands);
  auto it = commands.find(argv[1]);
  if (it == commands.end()) return Usage(commands);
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
