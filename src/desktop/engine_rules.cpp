// The engine's rules bound for the page, from the engine's table of rules:
// each takes one request object, the JSON that the engine tool's command of
// the same rule reads.
#include "desktop/app.h"
#include "engine/rules.h"

namespace tarvo::desktop {

void BindEngineRules(Methods& m) {
  engine::ForEachRule([&](const auto& rule) {
    if (!rule.method.empty()) m.add(rule.method, Bind(rule.run));
  });
}

}  // namespace tarvo::desktop
