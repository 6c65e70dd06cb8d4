// A provider that is never called: the chat endpoint only checks that one
// is set, and the scripted turns stand in for the model.
#pragma once

#include <string>

#include "llm/provider.h"

namespace tarvo::agent::testing {

class IdleProvider : public llm::Provider {
 public:
  std::string Name() const override { return "idle"; }
  tarvo::Result<llm::Result> Stream(const Context&, const llm::Request&, const llm::EventFn&) const override {
    return Fail("idle provider called");
  }
};

}  // namespace tarvo::agent::testing
